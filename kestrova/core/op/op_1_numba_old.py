"""The old compiled one-column family: one entry, ``numba_1``, serving the operator
names prefixed "numba_" (the unprefixed operator of the compiled twin of ``OP_1``).
It keeps nothing in the group-index caches it is handed. Relies on ``OP_1_numba``.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .op_1_numba import OP_1_numba as _OP_1_twin

_PREFIX = "numba_"

if TYPE_CHECKING:
    from ..._typing import Array


class OP_1_numba:
    """The old compiled one-column family, used as a namespace: every operator runs
    through ``numba_1``.

    Attributes
    ----------
    op_list : list of str, the operator names ("numba_" and a one-column operator).
    name_list : list of str, example definitions.
    """
    op_list: list[str] = [_PREFIX + name for name in ("log_abs", "abs", "sign", "sqrt", "neg", "inv", "power",
                                           "cutpos", "cutneg", "tanh", "sigmoid", "isnan", "notnan")]
    name_list: list[str] = [name + "(n1)" for name in op_list]

    @staticmethod
    def numba_1(op: str, x: Array, df_name: Any, idx_all_DICT: Any, idx_all_p1p2_DICT: Any, *vs: Any) -> Array:
        """Runs the operator ``op`` on the column ``x``.

        Parameters
        ----------
        op : str, one of ``op_list``.
        x : numpy array, the column (any numeric or boolean type; integers and booleans
            are computed in float64).
        df_name, idx_all_DICT, idx_all_p1p2_DICT : the frame name and the container's
            group-index caches, accepted for the call form and not used.
        *vs : further arguments of the operator.

        Returns
        -------
        numpy array of one value per row: the compiled one-column operator's result.

        Raises
        ------
        ValueError for a name that is not in ``op_list``.
        """
        if op not in OP_1_numba.op_list:
            raise ValueError("numba_1: unknown operator %r" % (op,))
        return getattr(_OP_1_twin, op[len(_PREFIX):])(x, *vs)
