"""Placeholder, replaced by the real Cohortix family."""


class Cohortix:
    op_list = []
    name_list = []
