"""The statistics of the group, rolling and merge kernels, as the kernels list them.

Read once from ``kestrova._kernels.stat_registry()`` (the one list of statistics in the
C++ core), so that every list of statistic names in the package (the operator
dictionary, the group and merge masters, the feature generator) follows it: a statistic
added there appears in the families that serve it without a change here.
"""
from collections import namedtuple

import numpy as np

from kestrova import _kernels

Statistic = namedtuple("Statistic", "name arity needs_sort dtype roll agg gp merge_roll own_value")

STATISTICS = tuple(Statistic(**entry) for entry in _kernels.stat_registry())
_BY_NAME = {s.name: s for s in STATISTICS}


def names(family=None, arity=None):
    """Names of the statistics that ``family`` ("roll", "agg", "gp", "merge_roll"; None:
    any) serves and that read ``arity`` value columns (None: any), in the kernels' order."""
    return tuple(s.name for s in STATISTICS
                 if (family is None or getattr(s, family)) and (arity is None or s.arity == arity))


def serves(family, name):
    """Whether ``family`` serves the statistic ``name`` (False for an unknown name)."""
    s = _BY_NAME.get(name)
    return s is not None and bool(getattr(s, family))


ONE_COLUMN = names(arity=1)
TWO_COLUMNS = names(arity=2)
COUNTS = tuple(s.name for s in STATISTICS if s.dtype == "int32")
PER_ROW_ONLY = tuple(s.name for s in STATISTICS if s.own_value)


def as_result(name, values):
    """The kernel's values of statistic ``name`` in the statistic's own result dtype (the
    window kernels give float32, and int32 for the counts, written as integers from the
    start)."""
    dtype = np.dtype(_BY_NAME[name].dtype)
    if values.dtype == dtype:
        return values
    return values.astype(dtype)
