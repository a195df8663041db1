"""Placeholder, replaced by the real OP_3 family."""


class OP_3:
    op_list = []
    name_list = []
