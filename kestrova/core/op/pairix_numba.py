"""The compiled twin of the pairwise family: class ``Pairix_numba`` offers every
operator of ``Pairix`` under the same name and call form, and runs it as one fused,
threaded C++ loop (``kestrova._kernels.pairwise``) when the operands are float32 or
float64 arrays of one dtype and length, or such an array and a plain number; any other
input is handed to ``Pairix`` itself, so results and errors are those of the plain
family. The flag ``INF_AS_NA`` is read from the pairwise module at each call.
"""
import numpy as np

from . import pairix as _pairix
from .pairix import (Pairix, _BLEND_NAMES, _BLEND_RECIPES, _THREE_LETTER, _named, _quantity,
                     blend_term, check_op_list)
from ... import _kernels
from ..._boundary import FLOAT, kernel_array

_FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))
_FLOAT32_MAX = float(np.finfo(np.float32).max)
_INT_EXACT = 2 ** 53  # numbers beyond this would be rounded twice on the way to float

# Operators whose first operand must be an array (the plain family copies it), and
# those that take no number at all.
_NEEDS_ARRAY_X0 = {"min", "max"} | {n for n in _THREE_LETTER if "n" in n[::2] or "x" in n[::2]}
_NEEDS_ARRAYS = {"_and", "_or", "_xor"}
_POWER_CODES = {n for n in _THREE_LETTER if "p" in n or "q" in n}
_HARMONIC = {"hmean_v", "hmeant_v", "hmeang_v"}


def _number_ok(x, float32):
    """A Python number that converts to the working type as numpy converts it."""
    t = type(x)
    if t is int:
        return -_INT_EXACT <= x <= _INT_EXACT
    if t is float:
        return not float32 or not (abs(x) > _FLOAT32_MAX and abs(x) != float("inf"))
    return False


def _layout(x0, x1):
    """'aa' (two arrays), 'an' (array, number), 'na' (number, array), or None when
    the compiled loop does not take these operands; and whether the arrays are float32."""
    arr0 = type(x0) is np.ndarray
    arr1 = type(x1) is np.ndarray
    if (arr0 and not kernel_array(x0, FLOAT)) or (arr1 and not kernel_array(x1, FLOAT)):
        return None, False
    if arr0 and arr1:
        ok = x0.dtype == x1.dtype and x0.shape == x1.shape
        return ("aa" if ok else None), x0.dtype == _FLOAT_DTYPES[0]
    if arr0 == arr1:
        return None, False
    float32 = (x0 if arr0 else x1).dtype == _FLOAT_DTYPES[0]
    if not _number_ok(x1 if arr0 else x0, float32):
        return None, False
    return ("an" if arr0 else "na"), float32


def _make_binary(name, params):
    plain = getattr(Pairix, name)

    def run(x0, x1):
        layout, float32 = _layout(x0, x1)
        if layout is None or (layout != "aa" and name in _NEEDS_ARRAYS) or (
                layout == "na" and name in _NEEDS_ARRAY_X0):
            return plain(x0, x1)
        kernel = name
        if layout != "aa" and name in _POWER_CODES:
            # the square or root of a number is formed in Python, as the plain family does
            side, code = ("A", name[0]) if layout == "na" else ("B", name[2])
            if code in "pq":
                number = _quantity(code, x0, x1, x0 if side == "A" else x1)
                if not _number_ok(number, float32):
                    return plain(x0, x1)
                kernel = name + ":" + side
                x0, x1 = (number, x1) if side == "A" else (x0, number)
        flag = bool(_pairix.INF_AS_NA)
        zero_numerator = name in ("div", "ddiv") and flag and layout == "na" and x0 == 0
        return _kernels.pairwise(kernel, x0, x1, inf_as_na=flag, zero_numerator=zero_numerator)

    # one function under the parameter names of the plain operator, which callers may
    # pass by keyword
    if params == ("a", "b"):
        def op(a, b):  # pyright: ignore[reportRedeclaration]
            return run(a, b)
    else:
        def op(x0, x1):
            return run(x0, x1)
    op.__doc__ = plain.__doc__
    return _named(op, name, "Pairix_numba")


def _number_term(name, side, number, weight, float32):
    """The weighted term of a number operand as the plain blend forms it, and whether
    it widens the join to double; None when the compiled loop cannot reproduce it."""
    if name in _HARMONIC:
        if number == 0:
            return None  # the plain family raises ZeroDivisionError
        term = weight / number
    else:
        term = blend_term(_BLEND_RECIPES[name[:-2]], side, number, weight)
    kind = type(term)
    if kind in (int, float):
        return (float(term), False) if _number_ok(term, float32) else None
    if kind is np.float64 or (kind is np.int64 and -_INT_EXACT <= term <= _INT_EXACT):
        return float(term), True
    if kind is np.float32:
        return float(term), False
    return None


def _make_weighted(name):
    plain = getattr(Pairix, name)

    def op(x0, x1, v=0.5):
        layout, float32 = _layout(x0, x1)
        if (layout is None or type(v) not in (int, float) or not _number_ok(v, False)
                or (layout != "aa" and name == "gmean_v")):
            return plain(x0, x1, v)
        w = 1 - v
        v0 = np.float32(v)
        v1 = 1.0 - v0
        fixed_side, fixed_value, fixed_wide = -1, 0.0, False
        if layout != "aa":
            fixed_side = 0 if layout == "na" else 1
            fixed = _number_term(name, fixed_side, x0 if fixed_side == 0 else x1,
                                 v if fixed_side == 0 else w, float32)
            if fixed is None:
                return plain(x0, x1, v)
            fixed_value, fixed_wide = fixed
        return _kernels.pairwise(name, x0, x1, v=v, w=w, v0=float(v0), v1=float(v1),
                                 inf_as_na=bool(_pairix.INF_AS_NA), fixed_side=fixed_side,
                                 fixed_value=fixed_value, fixed_wide=fixed_wide)
    op.__doc__ = plain.__doc__
    return _named(op, name, "Pairix_numba")


def _make_alias(name):
    target = name + "_v"

    def alias(x0, x1):
        return getattr(Pairix_numba, target)(x0, x1)
    alias.__doc__ = "``%s`` at its default weight 0.5." % target
    return _named(alias, name, "Pairix_numba")


class Pairix_numba:
    """Compiled twin of ``Pairix``: every operator of ``Pairix.op_list`` under the same
    name and call form, each with the plain operator's docstring.

    Two float32/float64 contiguous arrays of one dtype and length, or such an array and
    a plain number, run one fused, threaded C++ loop whose result equals the plain
    operator's (bit for bit where only + - * /, abs, sqrt and squares are involved);
    every other input (integers, booleans, objects, mixed dtypes) is handed to
    ``Pairix``, so results and errors are those of the plain family.

    Attributes
    ----------
    op_list, name_list : the lists of ``Pairix``.
    """
    op_list = list(Pairix.op_list)
    name_list = list(Pairix.name_list)

    @staticmethod
    def get_op_list() -> list[str]:
        """Checks that ``op_list`` names exactly the operators of the class and
        returns it; raises AssertionError naming the missing and the extra names."""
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
del _name, _op  # pyright: ignore[reportPossiblyUnboundVariable]  # Pairix.op_list is never empty
