"""Placeholder, replaced by the grouping kernels."""


def Cohortix_master(*args):
    raise NotImplementedError("grouping kernels are not built yet")
