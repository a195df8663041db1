"""Placeholder, replaced by the real OP_m_numba family."""


class OP_m_numba:
    op_list = []
    name_list = []
