"""Placeholder, replaced by the real OP_m family."""


class OP_m:
    op_list = []
    name_list = []
