"""Placeholder, replaced by the real OP_3_numba family."""


class OP_3_numba:
    op_list = []
    name_list = []
