"""The pairwise operator family: class ``Pairix``, 161 operators on two operands
(arithmetic, guarded division, returns, comparisons, logic and sign logic, weighted
blends of transformed operands with their bare-name aliases, three-letter combination
codes), the operator list and example definitions. It relies on numpy, on the unary
family ``OP_1`` for the blend transforms and ``log_ret``, and on ``CONST.INF_AS_NA``,
copied once when the module loads; assigning ``INF_AS_NA`` on this module afterwards
switches the non-finite handling from the next call on.
"""
from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from .op_1 import OP_1
from ...util.const import CONST
from ._numeric import as_float
from ._oplist import check_op_list, quiet_operators

# Copied once, at the first import: a reload of the module keeps the value it holds.
if "INF_AS_NA" not in globals():
    INF_AS_NA = CONST.INF_AS_NA

# Blend names in declared order; each has a weighted operator ``<name>_v`` and a bare
# alias that blends at the default weight.
_BLEND_NAMES = [
    "amean", "gmean", "hmean", "logmean", "invmean", "sqrtmean", "powmean", "absmean",
    "negpos", "posneg", "ameant", "hmeant", "logmeant", "invmeant", "sqrtmeant",
    "powmeant", "absmeant", "negpost", "posnegt", "ameang", "hmeang", "logmeang",
    "invmeang", "absmeang", "negposg", "posnegg", "addss", "addcc", "addsc", "addcs",
    "difss", "difcc", "difsc", "difcs", "gapss", "gapcc", "gapsc", "gapcs",
]

# name -> (transform of x0, transform of x1, combiner, outer step); None is the
# identity transform. gmean and the harmonic blends are written out below.
_BLEND_RECIPES = {
    "amean": (None, None, "add", None),
    "logmean": ("log_abs", "log_abs", "add", None),
    "invmean": ("inv", "inv", "add", None),
    "sqrtmean": ("sqrt", "sqrt", "add", "square"),
    "powmean": ("power", "power", "add", "root"),
    "absmean": ("abs", "abs", "add", None),
    "negpos": ("cutpos", "cutneg", "add", None),
    "posneg": ("cutneg", "cutpos", "add", None),
    "ameant": (None, None, "dif", None),
    "logmeant": ("log_abs", "log_abs", "dif", None),
    "invmeant": ("inv", "inv", "dif", None),
    "sqrtmeant": ("sqrt", "sqrt", "dif", "square"),
    # the absolute value comes before the root, so no negative value reaches it
    "powmeant": ("power", "power", "gap", "root"),
    "absmeant": ("abs", "abs", "dif", None),
    "negpost": ("cutpos", "cutneg", "dif", None),
    "posnegt": ("cutneg", "cutpos", "dif", None),
    "ameang": (None, None, "gap", None),
    "logmeang": ("log_abs", "log_abs", "gap", None),
    "invmeang": ("inv", "inv", "gap", None),
    "absmeang": ("abs", "abs", "gap", None),
    "negposg": ("cutpos", "cutneg", "gap", None),
    "posnegg": ("cutneg", "cutpos", "gap", None),
}
for _join in ("add", "dif", "gap"):
    for _pair in ("ss", "cc", "sc", "cs"):
        _BLEND_RECIPES[_join + _pair] = (
            "sin" if _pair[0] == "s" else "cos", "sin" if _pair[1] == "s" else "cos", _join, None)

_THREE_RATIO_1 = ["oda", "odt", "odg", "mda", "mdt", "mdg", "adm", "tdm", "gdm", "adt", "adg", "tda", "gda"]
_THREE_JOIN_1 = ["oma", "omt", "omg", "amp", "amq", "ama", "tmt", "ptp", "pgp", "qtq", "qgq", "pap", "qaq"]
_THREE_RATIO_2 = ["odn", "odx", "ndo", "xdo", "mdn", "mdx", "adn", "adx", "tdn", "tdx", "gdn", "gdx",
                  "ndm", "xdm", "nda", "xda", "ndt", "xdt", "ndg", "xdg", "ndx", "xdn"]
_THREE_JOIN_2 = ["omn", "omx", "amn", "amx", "tmn", "tmx", "gmn", "gmx", "nmx", "otn", "otx", "oan", "oax"]

_THREE_LETTER = _THREE_RATIO_1 + _THREE_JOIN_1 + _THREE_RATIO_2 + _THREE_JOIN_2

_BASIC = ["add", "dif", "mul", "div", "ddiv", "mod", "gap", "min", "max", "ret", "log_ret", "rsiv",
          "cmp", "eq", "ge", "le", "gt", "lt", "_and", "_or", "_xor", "sand", "sor", "sxor"]

_OP_LIST = _BASIC + _BLEND_NAMES + [n + "_v" for n in _BLEND_NAMES] + _THREE_LETTER

_EXAMPLE_OPS = ["add", "dif", "mul", "div", "ddiv", "mod", "min", "max", "ret", "log_ret",
                "cmp", "eq", "ge", "le", "gt", "lt"]
_NAME_LIST = (["%s(n1, n2)" % n for n in _EXAMPLE_OPS]
              + ["%s(n3, n4)" % n for n in ["_and", "_or", "_xor"]]
              + ["%s(n1, %s)" % (n, "10" if n == "mod" else "1") for n in _EXAMPLE_OPS])


def _as_float(x):
    """Integer, bool and object operands become float64 so that sums and products of
    int32 columns never wrap before the result is made float."""
    return as_float(x)


def _num(x):
    """An object operand (a boolean column with nulls) as float64 with NaN for the
    nulls; every other operand as it is."""
    if isinstance(x, np.ndarray) and x.dtype.kind == "O":
        return as_float(x)
    return x


def _is_int(x):
    return (type(x) is int or (isinstance(x, (np.ndarray, np.generic)) and x.dtype.kind in "biu"))


def _magnitude(x):
    """The largest absolute value of an integer operand, exactly (0 for no rows)."""
    if type(x) is int:
        return abs(x)
    if x.size == 0:
        return 0
    return max(abs(int(np.min(x))), abs(int(np.max(x))))


_INT64_MAX = 2 ** 63 - 1
_INT32_MAX = 2 ** 31 - 1


def _fit_number(x, other):
    """An integer array ``x`` widened (to int64, or float64 beyond it) when the plain
    int ``other`` lies outside its type, which numpy refuses to mix."""
    if type(other) is int and isinstance(x, np.ndarray) and x.dtype.kind in "iu":
        info = np.iinfo(x.dtype)
        if not info.min <= other <= info.max:
            return x.astype(np.int64 if -_INT64_MAX - 1 <= other <= _INT64_MAX else np.float64)
    return x


def _integer_codes(name, a, b):
    """Operands of a product, sum or difference code: two integer (or bool) operands
    are computed in int64 while every intermediate fits int32 (the results stay
    integers, and fit the container's integer columns), else in float64, so that no square or product wraps around; an integer
    operand beside a float one, and an object operand, become float64; float operands
    and plain numbers pass unchanged."""
    a, b = _num(a), _num(b)
    if type(a) is int and type(b) is int:
        return a, b
    if not (_is_int(a) and _is_int(b)):
        # beside a float, an integer column is squared or multiplied as float64
        return as_float(a), as_float(b)
    top = max(_magnitude(a), _magnitude(b))
    # amp multiplies three factors, every other code at most two sums of two; the
    # container stores integer results as int32, so integers are kept only while every
    # intermediate fits there
    bound = 4 * top ** (3 if name == "amp" else 2)
    kind = np.int64 if bound <= _INT32_MAX else np.float64

    def convert(x):
        if type(x) is int:
            return x if kind is np.int64 else float(x)
        return x.astype(kind)
    return convert(a), convert(b)


def _clean(ans):
    """Non-finite cleaning: every inf and NaN of the operator's own result becomes NaN
    when the flag is on."""
    if INF_AS_NA:
        if isinstance(ans, np.ndarray):
            bad = np.isfinite(ans)
            np.copyto(ans, np.nan, where=np.logical_not(bad, out=bad))
        else:
            ans[~np.isfinite(ans)] = np.nan
    return ans


def _inplace(ufunc, a, b):
    """``ufunc(a, b)``, written into ``a`` when ``a`` is a fresh array that already has
    the result's type and shape (callers pass only temporaries of their own)."""
    if isinstance(a, np.ndarray) and a.dtype == np.result_type(a, b):
        shape = np.shape(b)
        # (the common shapes first: the general test costs microseconds in every block)
        if shape == () or shape == a.shape or a.shape == np.broadcast_shapes(a.shape, shape):
            return ufunc(a, b, out=a)
    # plain numbers keep the Python operator's result type
    return _OPERATOR[ufunc](a, b)


_OPERATOR = {np.add: operator.add, np.subtract: operator.sub, np.multiply: operator.mul}


def _to_float32(ans):
    """The result as float32, without a copy when it is float32 already."""
    return ans.astype(np.float32, copy=False)


def _log_abs(x):
    """sign(x) * log(1 + |x|), the unary log scale, in one temporary."""
    if not isinstance(x, np.ndarray) or x.dtype.kind != "f":
        return OP_1.log_abs(x)
    t = np.abs(x)
    np.log1p(t, out=t)
    # t is +0 or more, so sign(x) * t is t with the sign of x, except that sign(-0)
    # is +0: adding +0 turns exactly that -0 back into +0 and changes nothing else
    np.copysign(t, x, out=t)
    return np.add(t, 0, out=t)


def _root(x):
    """``x ** 0.5``, except that a negative plain number gives NaN instead of a
    complex number."""
    if type(x) in (int, float) and not x >= 0:
        return float("nan")
    # NaN for a negative element is the result asked for, not a fault worth a warning
    with np.errstate(invalid="ignore"):
        return x ** 0.5


def _named(fn, name, owner="Pairix"):
    fn.__name__ = name
    fn.__qualname__ = owner + "." + name
    return fn


def _common_type(ans, x1):
    """The type that holds both an integer or bool copy of x0 and the values of x1."""
    if type(x1) is int and ans.dtype.kind in "iu":
        info = np.iinfo(ans.dtype)
        if info.min <= x1 <= info.max:
            return ans.dtype
        other = np.asarray(x1).dtype
        # beyond every integer type numpy refuses the assignment itself
        return np.result_type(ans.dtype, other) if other.kind in "iu" else ans.dtype
    return np.result_type(ans, x1)


def _extremum(x0, x1, take_x1):
    ans = x0.copy()
    # Values of x1 written into an integer copy of x0 would be truncated or wrapped:
    # widen the copy to the common type first.
    if ans.dtype.kind in "biu" and not isinstance(x1, bool):
        common = _common_type(ans, x1)
        if common != ans.dtype:
            ans = ans.astype(common)
    if ans.size == 0:
        # nothing to pick; an empty column of the frame library may carry no buffer
        # that numpy's casting copy could read
        return ans
    idx = take_x1(x1, x0)
    if type(x1) is float or type(x1) is int:
        ans[idx] = x1
    elif isinstance(x1, np.ndarray):
        np.copyto(ans, x1, where=idx, casting="unsafe")
    else:
        ans[idx] = x1[idx]
    return ans


def _pick(x0, x1, take_x1):
    """x1 where ``take_x1(x1, x0)``, else x0, for two arrays of one type without a
    pass whose cost follows the data."""
    if not (type(x0) is np.ndarray and type(x1) is np.ndarray and x0.dtype == x1.dtype
            and x0.shape == x1.shape and x0.dtype.kind in "biuf"):
        return _extremum(x0, x1, take_x1)
    lower = take_x1 is operator.lt
    if x0.dtype.kind != "f":
        return (np.minimum if lower else np.maximum)(x0, x1)
    # A NaN x1 leaves x0 (the NaN-skipping step), a NaN x0 stays (the propagating
    # step); a tie keeps x0, which only shows for zeros of opposite signs.
    ans = (np.fmin if lower else np.fmax)(x1, x0)
    (np.minimum if lower else np.maximum)(x0, ans, out=ans)
    tie = np.equal(ans, 0)
    if tie.any():
        np.logical_and(tie, np.equal(x0, 0), out=tie)
        np.logical_and(tie, np.equal(x1, 0), out=tie)
        np.logical_and(tie, np.not_equal(np.signbit(x0), np.signbit(x1)), out=tie)
        np.copyto(ans, x0, where=tie)
    return ans


def _guarded(quotient, x0, x1):
    ans = _to_float32(quotient)
    if not INF_AS_NA:
        return ans
    arr0 = type(x0) == np.ndarray
    arr1 = type(x1) == np.ndarray
    if arr0 and arr1:
        m0 = x0 == 0
        m1 = x1 == 0
        ans[m1] = np.nan
        ans[m0 & m1] = 0
    elif arr0:
        if x1 == 0:
            ans *= np.nan
            ans[x0 == 0] = 0
    elif arr1:
        if x0 == 0:
            # 0 over anything is 0, except over NaN, which stays unknown
            ans = np.zeros_like(ans, dtype=np.float32)
            ans[np.isnan(x1)] = np.nan
        else:
            ans[x1 == 0] = np.nan
    return ans


def _sign_factor(x):
    """+1 where x >= 0, -1 where x < 0, NaN where x is NaN (float32)."""
    s = np.where(x >= 0, 1, -1).astype(np.float32)
    s[np.isnan(x)] = np.nan
    return s


def _gmean_arrays(x0, x1, v0, v1):
    """|x0| ** v0 * |x1| ** v1, negative where exactly one operand is negative, NaN
    where either is NaN: the signs applied to the magnitude rather than multiplied in."""
    p = np.abs(x0)
    np.power(p, v0, out=p)
    q = np.abs(x1)
    np.power(q, v1, out=q)
    ans = _inplace(np.multiply, p, q)
    flip = np.less(x0, 0)
    np.not_equal(flip, np.less(x1, 0), out=flip)
    # negation is a flip of the sign bit: done on the bits, without a masked pass
    bits = np.dtype("u%d" % ans.itemsize)
    mask = flip.astype(bits)
    np.left_shift(mask, bits.itemsize * 8 - 1, out=mask)
    np.bitwise_xor(ans.view(bits), mask, out=ans.view(bits))
    unknown = np.isnan(x0)
    np.logical_or(unknown, np.isnan(x1), out=unknown)
    np.copyto(ans, np.nan, where=unknown)
    return _to_float32(ans)


def blend_term(recipe, side, x, weight):
    """One weighted term of a blend: the weight times the transformed operand
    (``side`` 0 for x0, 1 for x1)."""
    if recipe[3] == "square":
        x = np.abs(x)
    transform = recipe[side]
    if transform is None:
        return weight * x
    if transform == "log_abs":
        t = _log_abs(x)
    else:
        t = getattr(OP_1, transform)(x)
    if type(weight) in (int, float) and t is not x:
        return _inplace(np.multiply, t, weight)
    return weight * t


_JOIN_TEXT = {"add": "%s + %s", "dif": "%s - %s", "gap": "|%s - %s|"}


def _make_blend(name, t0, t1, join, outer):
    recipe = (t0, t1, join, outer)
    x0_text, x1_text = ("|x0|", "|x1|") if outer == "square" else ("x0", "x1")
    term0 = "v * %s(%s)" % (t0, x0_text) if t0 else "v * x0"
    term1 = "(1 - v) * %s(%s)" % (t1, x1_text) if t1 else "(1 - v) * x1"
    formula = _JOIN_TEXT[join] % (term0, term1)
    if outer:
        formula = "%s of %s" % (outer, formula)

    def blend(x0, x1, v=0.5):
        x0 = _as_float(x0)
        x1 = _as_float(x1)
        p = blend_term(recipe, 0, x0, v)
        w = 1 - v
        q = blend_term(recipe, 1, x1, w)
        d = _inplace(np.subtract if join != "add" else np.add, p, q)
        if isinstance(d, np.ndarray):
            if join == "gap":
                np.abs(d, out=d)
            if outer == "square":
                np.square(d, out=d)
            elif outer == "root":
                np.sqrt(d, out=d)
            return _to_float32(d)
        if join == "gap":
            d = np.abs(d)
        if outer == "square":
            d = d ** 2
        elif outer == "root":
            d = d ** 0.5
        return d.astype(np.float32)
    blend.__doc__ = ("Weighted blend: %s, as float32; integers in float64; v is a number "
                     "(default 0.5)." % formula)
    return _named(blend, name)


def _make_harmonic(name, sign, absolute):
    def blend(x0, x1, v=0.5):
        x0 = _as_float(x0)
        x1 = _as_float(x1)
        p = v / x0
        q = (1 - v) / x1
        d = _inplace(np.add if sign > 0 else np.subtract, p, q)
        if isinstance(d, np.ndarray) and d.dtype.kind == "f":
            ans = np.divide(1, d, out=d)
            if absolute:
                np.abs(ans, out=ans)
        else:
            ans = 1 / d
            if absolute:
                ans = np.abs(ans)
        return _to_float32(_clean(ans))
    blend.__doc__ = ("Harmonic blend: %s1 / (v / x0 %s (1 - v) / x1)%s, as float32; with "
                     "``INF_AS_NA`` non-finite values become NaN; a plain 0 operand raises "
                     "ZeroDivisionError." % ("|" if absolute else "", "+" if sign > 0 else "-",
                                              "|" if absolute else ""))
    return _named(blend, name)


def _make_alias(name):
    target = name + "_v"

    def alias(x0, x1):
        return getattr(Pairix, target)(x0, x1)
    alias.__doc__ = "``%s`` at its default weight 0.5." % target
    return _named(alias, name)


def _quantity(code, a, b, operand):
    """One quantity of a three-letter code; ``operand`` is the operand that the codes
    p and q apply to (a when written first, b when written third)."""
    if code == "o":
        return a
    if code == "a":
        return a + b
    if code == "t":
        return a - b
    if code == "m":
        return a * b
    if code == "g":
        return np.abs(a - b)
    if code == "n":
        return _pick(a, b, operator.lt)
    if code == "x":
        return _pick(a, b, operator.gt)
    if code == "p":
        return operand ** 2
    return _root(operand)


# The texts of the quantities as ``_quantity`` computes them: "o" is the operand a
# wherever the code stands, while p and q apply to the operand of their place ({x}).
_CODE_TEXT = {"o": "a", "a": "(a + b)", "t": "(a - b)", "m": "a * b", "g": "|a - b|",
              "n": "min(a, b)", "x": "max(a, b)", "p": "{x} ** 2", "q": "{x} ** 0.5"}
_JOINT_TEXT = {"d": " / ", "m": " * ", "t": " - ", "a": " + "}


def _three_doc(name):
    first, joint, third = name
    if name in ("amp", "amq"):
        first = "o"
    left = _CODE_TEXT[first].format(x="a")
    right = _CODE_TEXT[third].format(x="b")
    if joint == "d" and third == "m":
        right = "(%s)" % right  # the whole product divides
    formula = "|%s - %s|" % (left, right) if joint == "g" else left + _JOINT_TEXT[joint] + right
    if joint == "d":
        return ("%s, computed in float64 for integer and boolean operands; with ``INF_AS_NA`` "
                "non-finite values become NaN." % formula)
    return ("%s, in numpy's result type; two integer operands stay integers (int64) while the "
            "result fits int32, else float64." % formula)


def _make_three(name):
    first, joint, third = name
    if name in ("amp", "amq"):
        first = "o"  # here the leading a is the operand a itself, not a + b

    def three(a, b):
        if joint == "d":
            a = _as_float(a)
            b = _as_float(b)
        else:
            a, b = _integer_codes(name, a, b)
        left = _quantity(first, a, b, a)
        right = _quantity(third, a, b, b)
        if joint == "d":
            return _clean(left / right)
        if joint == "m":
            return left * right
        if joint == "t":
            return left - right
        if joint == "a":
            return left + right
        return np.abs(left - right)
    three.__doc__ = _three_doc(name)
    return _named(three, name)


def _make_compare(name, rel):
    def compare(x0, x1):
        return rel(_num(x0), _num(x1)).astype(np.int32)
    compare.__doc__ = "1 where x0 %s x1, else 0 (NaN compares false), as int32." % {
        operator.gt: ">", operator.eq: "==", operator.ge: ">=", operator.le: "<=", operator.lt: "<"}[rel]
    return _named(compare, name)


def _make_logic(name, join):
    def logic(x0, x1):
        return join(_num(x0).astype(bool), _num(x1).astype(bool)).astype(np.int32)
    logic.__doc__ = ("Logical %s of x0 != 0 and x1 != 0 (NaN counts as true), as int32; both "
                     "operands must be arrays." % name.strip("_"))
    return _named(logic, name)


def _make_sign_logic(name, join):
    def sign_logic(x0, x1):
        return join(np.greater(_num(x0), 0), np.greater(_num(x1), 0)).astype(np.int32)
    sign_logic.__doc__ = "Logical %s of x0 > 0 and x1 > 0, as int32." % name[1:]
    return _named(sign_logic, name)


if TYPE_CHECKING:
    class _Operators(type):
        """What checkers see of the operators set on the class after its body (the
        blends, their aliases and the three-letter codes): callables of the class."""
        def __getattr__(cls, name: str) -> Callable[..., Any]: ...
else:
    _Operators = type


class Pairix(metaclass=_Operators):
    """The pairwise operators, used as a namespace of plain functions.

    Every operator takes two operands ``x0, x1`` (the three-letter codes and ``rsiv``
    name them ``a, b``): one-dimensional numpy arrays of one length as the feature
    generator reads them, or plain numbers; the weighted blends (names ending "_v")
    take a weight ``v`` as well (default 0.5). Integer and boolean columns never wrap
    around (arithmetic in float64, or int64 where an integer result is kept) and a
    boolean column with nulls (an object array) is read as float64 with NaN. Each
    returns a new array (float32 for the arithmetic, division and blend operators,
    int32 for comparisons and logic, numpy's result type otherwise) and never writes
    into its operands. Errors: arrays of different lengths raise numpy's ValueError; an
    operator that needs an array operand raises AttributeError for a plain number;
    a wrong argument count raises TypeError.

    Attributes
    ----------
    op_list : list of str, the 161 operator names.
    name_list : list of str, example definitions.
    """
    op_list: list[str] = list(_OP_LIST)
    name_list: list[str] = list(_NAME_LIST)

    @staticmethod
    def get_op_list() -> list[str]:
        """Checks that ``op_list`` names exactly the operators of the class and
        returns it; raises AssertionError naming the missing and the extra names."""
        return check_op_list(Pairix)

    @staticmethod
    def add(x0, x1):
        """x0 + x1 as float32 (integers added in float64)."""
        return _to_float32(_as_float(x0) + _as_float(x1))

    @staticmethod
    def dif(x0, x1):
        """x0 - x1 as float32 (integers subtracted in float64)."""
        return _to_float32(_as_float(x0) - _as_float(x1))

    @staticmethod
    def gap(x0, x1):
        """|x0 - x1| as float32."""
        d = _as_float(x0) - _as_float(x1)
        return _to_float32(np.abs(d, out=d) if isinstance(d, np.ndarray) else np.abs(d))

    @staticmethod
    def mul(x0, x1):
        """x0 * x1 as float32 (integers multiplied in float64)."""
        return _to_float32(_as_float(x0) * _as_float(x1))

    @staticmethod
    def div(x0, x1):
        """x0 / x1 as float32; with ``INF_AS_NA`` a zero divisor gives NaN and 0 / 0
        gives 0."""
        x0, x1 = _as_float(x0), _as_float(x1)
        return _guarded(x0 / x1, x0, x1)

    @staticmethod
    def ddiv(x0, x1):
        """Floor division x0 // x1 in float64, as float32; zero divisors as for
        ``div``."""
        x0, x1 = _as_float(x0), _as_float(x1)
        return _guarded(x0 // x1, x0, x1)

    @staticmethod
    def mod(x0, x1):
        """x0 % x1 (the divisor's sign), in numpy's result type; integers stay
        integers."""
        x0, x1 = _num(x0), _num(x1)
        return _fit_number(x0, x1) % _fit_number(x1, x0)

    @staticmethod
    def min(x0, x1):
        """A copy of x0 taking x1 where x1 is smaller (NaN of x1 never taken, NaN of
        x0 kept), in x0's type widened to hold x1's values."""
        return _pick(_num(x0), _num(x1), operator.lt)

    @staticmethod
    def max(x0, x1):
        """A copy of x0 taking x1 where x1 is larger (NaN of x1 never taken, NaN of
        x0 kept), in x0's type widened to hold x1's values."""
        return _pick(_num(x0), _num(x1), operator.gt)

    @staticmethod
    def ret(x0, x1):
        """x1 / x0 - 1 as float32; with ``INF_AS_NA`` NaN where x0 is 0 and 0 where
        both are."""
        x0, x1 = _as_float(x0), _as_float(x1)
        ans = _to_float32(_inplace(np.subtract, x1 / x0, 1))
        if not INF_AS_NA:
            return ans
        idx_up = x1 == 0
        idx_dn = x0 == 0
        ans[idx_dn] = np.nan
        ans[idx_up & idx_dn] = 0
        return ans

    @staticmethod
    def log_ret(x0, x1):
        """sign * log(1 + |x1 / x0 - 1|) (the unary log scale of the return); with
        ``INF_AS_NA`` NaN where either is 0, 0 where both are."""
        x0, x1 = _as_float(x0), _as_float(x1)
        r = x1 / x0
        ans = _log_abs(_inplace(np.subtract, r, 1))
        if not INF_AS_NA:
            return ans
        idx_up = x1 == 0
        idx_dn = x0 == 0
        ans[idx_dn] = np.nan
        ans[idx_up] = np.nan
        ans[idx_up & idx_dn] = 0
        return ans

    @staticmethod
    def rsiv(a, b):
        """a / (a + b) - 0.5; with ``INF_AS_NA`` non-finite values become NaN."""
        a = _as_float(a)
        b = _as_float(b)
        return _clean(a / (a + b) - 0.5)

    cmp = _make_compare("cmp", operator.gt)
    eq = _make_compare("eq", operator.eq)
    ge = _make_compare("ge", operator.ge)
    le = _make_compare("le", operator.le)
    gt = _make_compare("gt", operator.gt)
    lt = _make_compare("lt", operator.lt)
    _and = _make_logic("_and", operator.and_)
    _or = _make_logic("_or", operator.or_)
    _xor = _make_logic("_xor", operator.xor)
    sand = _make_sign_logic("sand", operator.and_)
    sor = _make_sign_logic("sor", operator.or_)
    sxor = _make_sign_logic("sxor", operator.xor)

    @staticmethod
    def gmean_v(x0, x1, v=0.5):
        """|x0| ** v * |x1| ** (1 - v) with the sign of x0 * x1 (v rounded to float32),
        NaN where either is NaN, as float32."""
        x0 = _as_float(x0)
        x1 = _as_float(x1)
        v0 = np.float32(v)
        v1 = 1.0 - v0
        if (type(x0) is np.ndarray and type(x1) is np.ndarray and x0.shape == x1.shape
                and np.result_type(x0, v0) == x0.dtype and np.result_type(x1, v1) == x1.dtype):
            return _gmean_arrays(x0, x1, v0, v1)
        sign_0 = _sign_factor(x0)
        sign_1 = _sign_factor(x1)
        x0 = np.abs(x0)
        x1 = np.abs(x1)
        return (sign_0 * sign_1 * (x0 ** v0 * x1 ** v1)).astype(np.float32)

    hmean_v = _make_harmonic("hmean_v", 1, False)
    hmeant_v = _make_harmonic("hmeant_v", -1, False)
    hmeang_v = _make_harmonic("hmeang_v", -1, True)


for _name, _recipe in _BLEND_RECIPES.items():
    setattr(Pairix, _name + "_v", _make_blend(_name + "_v", *_recipe))
for _name in _BLEND_NAMES:
    setattr(Pairix, _name, _make_alias(_name))
for _name in _THREE_LETTER:
    setattr(Pairix, _name, _make_three(_name))
# the tables looped over are never empty, so the loops bound their names
del _name, _recipe, _join, _pair  # pyright: ignore[reportPossiblyUnboundVariable]
quiet_operators(Pairix)
