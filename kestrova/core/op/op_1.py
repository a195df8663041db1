"""Placeholder, replaced by the real OP_1 family."""


class OP_1:
    op_list = []
    name_list = []
