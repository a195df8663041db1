"""Placeholder, replaced by the real OP_other family."""


class OP_other:
    op_list = []
    name_list = []
