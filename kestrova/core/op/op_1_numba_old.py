"""The old compiled one-column family: one entry, ``numba_1``, serving the operator
names prefixed "numba_" (the unprefixed operator of the compiled twin of ``OP_1``).
It keeps nothing in the group-index caches it is handed. Relies on ``OP_1_numba``.
"""
from .op_1_numba import OP_1_numba as _OP_1_twin

_PREFIX = "numba_"


class OP_1_numba:
    op_list = [_PREFIX + name for name in ("log_abs", "abs", "sign", "sqrt", "neg", "inv", "power",
                                           "cutpos", "cutneg", "tanh", "sigmoid", "isnan", "notnan")]
    name_list = [name + "(n1)" for name in op_list]

    def numba_1(op, x, df_name, idx_all_DICT, idx_all_p1p2_DICT, *vs):
        """Runs the operator ``op`` (one of ``op_list``) on the column ``x`` with the
        further arguments ``vs``; the frame name and the caches are accepted for the
        call form and not used."""
        if op not in OP_1_numba.op_list:
            raise ValueError("numba_1: unknown operator %r" % (op,))
        return getattr(_OP_1_twin, op[len(_PREFIX):])(x, *vs)
