"""The feature generator and the operator families, and ``OP_DICT``: the operator
names by kind, as the operator benchmark writes one definition per name.

Keys: "op_1" (one column), "op_1_v" (one column and one number), "pairix" and
"pairix_v" (two columns, and a weight), "op_3" and "op_3_v" (three columns, and a
weight), "op_m" (four columns), "x" (group id), "roll", "agg", "gp" (statistics of one
column), "roll_2", "agg_2", "gp_2" (statistics of two columns) and "merge" (statistics
of the rolling merge). ``ArgumentCountError``: the error of a definition with an
argument count its operator does not take, in every family.
"""
from . import _stats
from ._errors import ArgumentCountError
from .cohortix import Cohortix
from .op_1 import OP_1
from .op_1_numba_old import OP_1_numba as _OP_1_numba_old
from .op_3 import OP_3
from .op_m import OP_m
from .pairix import Pairix

# these take more than the one number of the "op_1_v" definitions
_OP_1_V_EXCLUDED = ("rank_v",)


def _build():
    unary_v = [n for n in OP_1.op_list if n.endswith("_v") and n not in _OP_1_V_EXCLUDED]
    unary = [n for n in OP_1.op_list if not n.endswith("_v")] + list(_OP_1_numba_old.op_list)
    pairs = list(Pairix.op_list)
    return {
        "op_1": unary,
        "op_1_v": unary_v,
        "pairix": [n for n in pairs if not n.endswith("_v")],
        "pairix_v": [n for n in pairs if n.endswith("_v")],
        "op_3": [n for n in OP_3.op_list if not n.endswith("_v")],
        "op_3_v": [n for n in OP_3.op_list if n.endswith("_v")],
        "op_m": list(OP_m.op_list),
        "x": ["x"],
        # the statistics as the kernels list them, by the families that serve them
        "roll": list(_stats.names("roll", 1)),
        "agg": list(_stats.names("agg", 1)),
        "gp": list(_stats.names("gp", 1)),
        "roll_2": list(_stats.names("roll", 2)),
        "agg_2": list(_stats.names("agg", 2)),
        "gp_2": list(_stats.names("gp", 2)),
        "merge": list(_stats.names("merge_roll", 1)),
    }


OP_DICT = _build()
