"""Placeholder, replaced by the real OP_1_numba family."""


class OP_1_numba:
    op_list = []
    name_list = []
