"""Placeholder, replaced by the real Pairix family."""


class Pairix:
    op_list = []
    name_list = []
