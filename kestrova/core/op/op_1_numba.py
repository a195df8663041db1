"""Compiled twin of the one-column family: the same operators and call forms as
``OP_1``, run by a fused, threaded C++ loop for float32/float64 arrays with number
parameters; any other input (integers, plain numbers, Series, non-contiguous arrays,
parameters that would widen the type) and the ranking operators go to ``OP_1``.
Relies on ``kestrova._kernels`` and ``OP_1``.
"""
import math

from ._twin import is_float_array, is_number, keeps_type, kernels, twin_class
from .op_1 import OP_1

_N_PARAMS = {
    "abs": 0, "neg": 0, "sign": 0, "inv": 0, "sqrt": 0, "log_abs": 0, "power": 0,
    "cutpos": 0, "cutneg": 0, "sin": 0, "cos": 0, "tanh": 0, "sigmoid": 0, "exp": 0,
    "isnan": 0, "notnan": 0, "fillna_v": 1, "zscore_v": 2, "bin_v": 3, "clip_v": 2,
    "linear_v": 2, "power_v": 1,
}


def _bin_params(x, k, vmin, vmax):
    """(lower bound, bins per unit, top bin) as the plain operator forms them, in
    float64 whatever the type of the bounds, or None for the cases the plain operator
    treats on its own."""
    lo, hi = float(vmin), float(vmax)
    width = hi - lo
    if not width > 0:  # NaN or empty range
        return None
    return (lo, k / width, k - 1)


def _clip_params(x, lo, hi):
    if math.isnan(lo) or math.isnan(hi):
        return None
    return (lo, hi)


_PREP = {"bin_v": _bin_params, "clip_v": _clip_params}


def _compiled(name):
    plain = getattr(OP_1, name)
    n_params = _N_PARAMS[name]
    prep = _PREP.get(name)

    def op(x, *vs):
        if is_float_array(x) and len(vs) == n_params and all(is_number(v) for v in vs):
            params = prep(x, *vs) if prep else vs
            if params is not None and (prep or keeps_type(x, params)):
                return kernels.unary_op(name, x, [float(p) for p in params])
        return plain(x, *vs)

    op.__name__ = op.__qualname__ = name
    op.__doc__ = plain.__doc__
    return op


_DOC = """Compiled twin of ``OP_1``: every operator of ``OP_1.op_list`` under the same
name and call form, each with the plain operator's docstring.

A float32/float64 contiguous array with number parameters runs one fused, threaded
C++ loop whose result equals the plain operator's (bit for bit where only + - * /,
abs, sqrt and squares are involved); every other operand (integers, booleans, objects,
plain numbers, Series, strided arrays, parameters that would widen the type) is handed
to ``OP_1``, so results and errors are those of the plain family.

Attributes
----------
op_list, name_list : the lists of ``OP_1``.
"""

OP_1_numba = twin_class("OP_1_numba", OP_1, {name: _compiled(name) for name in _N_PARAMS}, _DOC)
