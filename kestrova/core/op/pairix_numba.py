"""Placeholder, replaced by the real Pairix_numba family."""


class Pairix_numba:
    op_list = []
    name_list = []
