"""The compiled twin of the pairwise family: class ``Pairix_numba`` offers every
operator of ``Pairix`` under the same name and call form, and runs it as one fused,
threaded C++ loop (``kestrova._kernels.pairwise``) when the operands are float32 or
float64 arrays of one dtype and length, or such an array and a plain number; any other
input is handed to ``Pairix`` itself, so results and errors are those of the plain
family. The flag ``INF_AS_NA`` is read from the pairwise module at each call.
"""
import numpy as np

from . import pairix as _pairix
from .pairix import Pairix, _BLEND_NAMES, _THREE_LETTER, _named, check_op_list
from ... import _kernels

_FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))
_FLOAT32_MAX = float(np.finfo(np.float32).max)
_INT_EXACT = 2 ** 53  # numbers beyond this would be rounded twice on the way to float

# Operators whose first operand must be an array (the plain family copies it).
_NEEDS_ARRAY_X0 = {"min", "max"} | {n for n in _THREE_LETTER if "n" in n[::2] or "x" in n[::2]}
# Operators that take no number operand in the compiled loop: the logic operators
# reject numbers, and for p/q codes and blends a number's own term is formed in
# Python's double precision before it meets the array.
_NEEDS_ARRAYS = {"_and", "_or", "_xor"} | {n for n in _THREE_LETTER if "p" in n or "q" in n}


def _number_ok(x, float32):
    t = type(x)
    if t is int:
        return -_INT_EXACT <= x <= _INT_EXACT
    if t is float:
        return not float32 or not (abs(x) > _FLOAT32_MAX and abs(x) != float("inf"))
    return False


def _compiled_operands(name, x0, x1, blend):
    """True when the compiled loop reproduces the plain operator for these operands."""
    arr0 = type(x0) is np.ndarray
    arr1 = type(x1) is np.ndarray
    for x, is_arr in ((x0, arr0), (x1, arr1)):
        if is_arr and (x.ndim != 1 or x.dtype not in _FLOAT_DTYPES or not x.dtype.isnative
                       or not x.flags.c_contiguous):
            return False
    if arr0 and arr1:
        return x0.dtype == x1.dtype and x0.shape == x1.shape
    if not (arr0 or arr1) or blend or name in _NEEDS_ARRAYS:
        return False
    if not arr0 and name in _NEEDS_ARRAY_X0:
        return False
    float32 = (x0 if arr0 else x1).dtype == _FLOAT_DTYPES[0]
    return _number_ok(x1 if arr0 else x0, float32)


def _make_binary(name, params):
    plain = getattr(Pairix, name)

    def run(x0, x1):
        if not _compiled_operands(name, x0, x1, False):
            return plain(x0, x1)
        flag = bool(_pairix.INF_AS_NA)
        zero_numerator = name in ("div", "ddiv") and flag and type(x0) is not np.ndarray and x0 == 0
        return _kernels.pairwise(name, x0, x1, inf_as_na=flag, zero_numerator=zero_numerator)

    if params == ("a", "b"):
        def op(a, b):
            return run(a, b)
    else:
        def op(x0, x1):
            return run(x0, x1)
    return _named(op, name, "Pairix_numba")


def _make_weighted(name):
    plain = getattr(Pairix, name)

    def op(x0, x1, v=0.5):
        if (type(v) not in (int, float) or not _number_ok(v, False)
                or not _compiled_operands(name, x0, x1, True)):
            return plain(x0, x1, v)
        w = 1 - v
        v0 = np.float32(v)
        v1 = 1.0 - v0
        return _kernels.pairwise(name, x0, x1, v=v, w=w, v0=float(v0), v1=float(v1),
                                 inf_as_na=bool(_pairix.INF_AS_NA))
    return _named(op, name, "Pairix_numba")


def _make_alias(name):
    target = name + "_v"

    def alias(x0, x1):
        return getattr(Pairix_numba, target)(x0, x1)
    return _named(alias, name, "Pairix_numba")


class Pairix_numba:
    op_list = list(Pairix.op_list)
    name_list = list(Pairix.name_list)

    def get_op_list():
        return check_op_list(Pairix_numba)


for _name in Pairix.op_list:
    if _name.endswith("_v"):
        _op = _make_weighted(_name)
    elif _name in _BLEND_NAMES:
        _op = _make_alias(_name)
    elif _name == "rsiv" or _name in _THREE_LETTER:
        _op = _make_binary(_name, ("a", "b"))
    else:
        _op = _make_binary(_name, ("x0", "x1"))
    setattr(Pairix_numba, _name, _op)
del _name, _op
