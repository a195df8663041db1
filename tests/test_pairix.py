"""Pairwise operators: every operator against a float64 formula written here, on a grid
of special values and on random data with NaN, array/array and array/number forms,
with the INF_AS_NA handling on and off; the compiled twin against the plain family."""
import subprocess
import sys
import warnings

import numpy as np
import pytest

import kestrova.core.op.pairix as pairix_mod
from kestrova.core.op.pairix import Pairix
from kestrova.core.op.pairix_numba import Pairix_numba

nan, inf = np.nan, np.inf


# ---------------------------------------------------------------- reference formulas
def _clean(r, flag):
    r = np.array(r, dtype=np.float64)
    if flag:
        r[~np.isfinite(r)] = nan
    return r


def _n(a, b):
    return np.where(b < a, b, a)


def _x(a, b):
    return np.where(b > a, b, a)


def _q(x):
    return np.sqrt(x)


def _log_abs(x):
    return np.copysign(np.log1p(np.abs(x)), x)


def _cutpos(x):
    return np.where(np.isnan(x), x, np.where(x < 0, x, 0.0))


def _cutneg(x):
    return np.where(np.isnan(x), x, np.where(x > 0, x, 0.0))


def _zero_guard(q, a, b, flag):
    if not flag:
        return q
    return np.where(b == 0, np.where(a == 0, 0.0, nan), q)


def _py_floor(a, b):
    out = np.empty(len(a))
    for i, (x, y) in enumerate(zip(a.tolist(), b.tolist())):
        out[i] = x // y if y != 0 else np.float64(x) / np.float64(y)
    return out


def _py_mod(a, b):
    out = np.empty(len(a))
    for i, (x, y) in enumerate(zip(a.tolist(), b.tolist())):
        out[i] = x % y if y != 0 else np.fmod(x, y)
    return out


def _gmean(a, b, v):
    s = np.where(a >= 0, 1.0, -1.0) * np.where(b >= 0, 1.0, -1.0)
    s[np.isnan(a) | np.isnan(b)] = nan
    e = float(np.float32(v))
    return s * np.abs(a) ** e * np.abs(b) ** (1.0 - e)


def _blend(t0, t1, join, outer=None):
    def ref(a, b, flag, v):
        d = join(v * t0(a), (1 - v) * t1(b))
        return outer(d) if outer else d
    return ref


def _harmonic(sign, absolute):
    # the documented formula, 1 / (v / x0 +- (1 - v) / x1), in its own order: where both
    # terms are zeros (x0 infinite, v = 1) the sign of their sum or difference, and so of
    # the infinite result, follows the operation, and -(0 / x1) is not (-0) / x1
    def ref(a, b, flag, v):
        r = 1 / (v / a + (1 - v) / b if sign > 0 else v / a - (1 - v) / b)
        return _clean(np.abs(r) if absolute else r, flag)
    return ref


def _ident(x):
    return x


_ADD = np.add
_DIF = np.subtract


def _gap(p, q):
    return np.abs(p - q)


_TRANSFORM = {"s": np.sin, "c": np.cos}

# name -> (formula(a, b, flag, v), result dtype group)
# groups: f32 = float32 always; own = numpy's type of the (float) operands;
# i32 = int32; x0 = dtype of the first operand
REF = {
    "add": (lambda a, b, f, v: a + b, "f32"),
    "dif": (lambda a, b, f, v: a - b, "f32"),
    "mul": (lambda a, b, f, v: a * b, "f32"),
    "div": (lambda a, b, f, v: _zero_guard(a / b, a, b, f), "f32"),
    "ddiv": (lambda a, b, f, v: _zero_guard(_py_floor(a, b), a, b, f), "f32"),
    "mod": (lambda a, b, f, v: _py_mod(a, b), "own"),
    "gap": (lambda a, b, f, v: np.abs(b - a), "f32"),
    "min": (lambda a, b, f, v: _n(a, b), "x0"),
    "max": (lambda a, b, f, v: _x(a, b), "x0"),
    "ret": (lambda a, b, f, v: _zero_guard(b / a - 1, b, a, f), "f32"),
    "log_ret": (lambda a, b, f, v: np.where((a == 0) & (b == 0), 0.0, np.where((a == 0) | (b == 0), nan,
                                            _log_abs(b / a - 1))) if f else _log_abs(b / a - 1), "own"),
    "rsiv": (lambda a, b, f, v: _clean(a / (a + b) - 0.5, f), "own"),
    "cmp": (lambda a, b, f, v: a > b, "i32"),
    "eq": (lambda a, b, f, v: a == b, "i32"),
    "ge": (lambda a, b, f, v: a >= b, "i32"),
    "le": (lambda a, b, f, v: a <= b, "i32"),
    "gt": (lambda a, b, f, v: a > b, "i32"),
    "lt": (lambda a, b, f, v: a < b, "i32"),
    "_and": (lambda a, b, f, v: (a != 0) & (b != 0), "i32"),
    "_or": (lambda a, b, f, v: (a != 0) | (b != 0), "i32"),
    "_xor": (lambda a, b, f, v: (a != 0) != (b != 0), "i32"),
    "sand": (lambda a, b, f, v: (a > 0) & (b > 0), "i32"),
    "sor": (lambda a, b, f, v: (a > 0) | (b > 0), "i32"),
    "sxor": (lambda a, b, f, v: (a > 0) != (b > 0), "i32"),
    "amean_v": (_blend(_ident, _ident, _ADD), "f32"),
    "gmean_v": (lambda a, b, f, v: _gmean(a, b, v), "f32"),
    "hmean_v": (_harmonic(1, False), "f32"),
    "logmean_v": (_blend(_log_abs, _log_abs, _ADD), "f32"),
    "invmean_v": (_blend(np.reciprocal, np.reciprocal, _ADD), "f32"),
    "sqrtmean_v": (_blend(lambda x: np.abs(x) ** 0.5, lambda x: np.abs(x) ** 0.5, _ADD, np.square), "f32"),
    "powmean_v": (_blend(np.square, np.square, _ADD, np.sqrt), "f32"),
    "absmean_v": (_blend(np.abs, np.abs, _ADD), "f32"),
    "negpos_v": (_blend(_cutpos, _cutneg, _ADD), "f32"),
    "posneg_v": (_blend(_cutneg, _cutpos, _ADD), "f32"),
    "ameant_v": (_blend(_ident, _ident, _DIF), "f32"),
    "hmeant_v": (_harmonic(-1, False), "f32"),
    "logmeant_v": (_blend(_log_abs, _log_abs, _DIF), "f32"),
    "invmeant_v": (_blend(np.reciprocal, np.reciprocal, _DIF), "f32"),
    "sqrtmeant_v": (_blend(lambda x: np.abs(x) ** 0.5, lambda x: np.abs(x) ** 0.5, _DIF, np.square), "f32"),
    "powmeant_v": (_blend(np.square, np.square, _gap, np.sqrt), "f32"),
    "absmeant_v": (_blend(np.abs, np.abs, _DIF), "f32"),
    "negpost_v": (_blend(_cutpos, _cutneg, _DIF), "f32"),
    "posnegt_v": (_blend(_cutneg, _cutpos, _DIF), "f32"),
    "ameang_v": (_blend(_ident, _ident, _gap), "f32"),
    "hmeang_v": (_harmonic(-1, True), "f32"),
    "logmeang_v": (_blend(_log_abs, _log_abs, _gap), "f32"),
    "invmeang_v": (_blend(np.reciprocal, np.reciprocal, _gap), "f32"),
    "absmeang_v": (_blend(np.abs, np.abs, _gap), "f32"),
    "negposg_v": (_blend(_cutpos, _cutneg, _gap), "f32"),
    "posnegg_v": (_blend(_cutneg, _cutpos, _gap), "f32"),
    # three-letter ratios
    "oda": (lambda a, b, f, v: _clean(a / (a + b), f), "own"),
    "odt": (lambda a, b, f, v: _clean(a / (a - b), f), "own"),
    "odg": (lambda a, b, f, v: _clean(a / np.abs(a - b), f), "own"),
    "mda": (lambda a, b, f, v: _clean(a * b / (a + b), f), "own"),
    "mdt": (lambda a, b, f, v: _clean(a * b / (a - b), f), "own"),
    "mdg": (lambda a, b, f, v: _clean(a * b / np.abs(a - b), f), "own"),
    "adm": (lambda a, b, f, v: _clean((a + b) / (a * b), f), "own"),
    "tdm": (lambda a, b, f, v: _clean((a - b) / (a * b), f), "own"),
    "gdm": (lambda a, b, f, v: _clean(np.abs(a - b) / (a * b), f), "own"),
    "adt": (lambda a, b, f, v: _clean((a + b) / (a - b), f), "own"),
    "adg": (lambda a, b, f, v: _clean((a + b) / np.abs(a - b), f), "own"),
    "tda": (lambda a, b, f, v: _clean((a - b) / (a + b), f), "own"),
    "gda": (lambda a, b, f, v: _clean(np.abs(a - b) / (a + b), f), "own"),
    "odn": (lambda a, b, f, v: _clean(a / _n(a, b), f), "own"),
    "odx": (lambda a, b, f, v: _clean(a / _x(a, b), f), "own"),
    "ndo": (lambda a, b, f, v: _clean(_n(a, b) / a, f), "own"),
    "xdo": (lambda a, b, f, v: _clean(_x(a, b) / a, f), "own"),
    "mdn": (lambda a, b, f, v: _clean(a * b / _n(a, b), f), "own"),
    "mdx": (lambda a, b, f, v: _clean(a * b / _x(a, b), f), "own"),
    "adn": (lambda a, b, f, v: _clean((a + b) / _n(a, b), f), "own"),
    "adx": (lambda a, b, f, v: _clean((a + b) / _x(a, b), f), "own"),
    "tdn": (lambda a, b, f, v: _clean((a - b) / _n(a, b), f), "own"),
    "tdx": (lambda a, b, f, v: _clean((a - b) / _x(a, b), f), "own"),
    "gdn": (lambda a, b, f, v: _clean(np.abs(a - b) / _n(a, b), f), "own"),
    "gdx": (lambda a, b, f, v: _clean(np.abs(a - b) / _x(a, b), f), "own"),
    "ndm": (lambda a, b, f, v: _clean(_n(a, b) / (a * b), f), "own"),
    "xdm": (lambda a, b, f, v: _clean(_x(a, b) / (a * b), f), "own"),
    "nda": (lambda a, b, f, v: _clean(_n(a, b) / (a + b), f), "own"),
    "xda": (lambda a, b, f, v: _clean(_x(a, b) / (a + b), f), "own"),
    "ndt": (lambda a, b, f, v: _clean(_n(a, b) / (a - b), f), "own"),
    "xdt": (lambda a, b, f, v: _clean(_x(a, b) / (a - b), f), "own"),
    "ndg": (lambda a, b, f, v: _clean(_n(a, b) / np.abs(a - b), f), "own"),
    "xdg": (lambda a, b, f, v: _clean(_x(a, b) / np.abs(a - b), f), "own"),
    "ndx": (lambda a, b, f, v: _clean(_n(a, b) / _x(a, b), f), "own"),
    "xdn": (lambda a, b, f, v: _clean(_x(a, b) / _n(a, b), f), "own"),
    # three-letter products, sums and differences
    "oma": (lambda a, b, f, v: a * (a + b), "own"),
    "omt": (lambda a, b, f, v: a * (a - b), "own"),
    "omg": (lambda a, b, f, v: a * np.abs(a - b), "own"),
    "amp": (lambda a, b, f, v: a * b * b, "own"),
    "amq": (lambda a, b, f, v: a * _q(b), "own"),
    "ama": (lambda a, b, f, v: (a + b) ** 2, "own"),
    "tmt": (lambda a, b, f, v: (a - b) ** 2, "own"),
    "ptp": (lambda a, b, f, v: a * a - b * b, "own"),
    "pgp": (lambda a, b, f, v: np.abs(a * a - b * b), "own"),
    "qtq": (lambda a, b, f, v: _q(a) - _q(b), "own"),
    "qgq": (lambda a, b, f, v: np.abs(_q(a) - _q(b)), "own"),
    "pap": (lambda a, b, f, v: a * a + b * b, "own"),
    "qaq": (lambda a, b, f, v: _q(a) + _q(b), "own"),
    "omn": (lambda a, b, f, v: a * _n(a, b), "own"),
    "omx": (lambda a, b, f, v: a * _x(a, b), "own"),
    "amn": (lambda a, b, f, v: (a + b) * _n(a, b), "own"),
    "amx": (lambda a, b, f, v: (a + b) * _x(a, b), "own"),
    "tmn": (lambda a, b, f, v: (a - b) * _n(a, b), "own"),
    "tmx": (lambda a, b, f, v: (a - b) * _x(a, b), "own"),
    "gmn": (lambda a, b, f, v: np.abs(a - b) * _n(a, b), "own"),
    "gmx": (lambda a, b, f, v: np.abs(a - b) * _x(a, b), "own"),
    "nmx": (lambda a, b, f, v: _n(a, b) * _x(a, b), "own"),
    "otn": (lambda a, b, f, v: a - _n(a, b), "own"),
    "otx": (lambda a, b, f, v: a - _x(a, b), "own"),
    "oan": (lambda a, b, f, v: a + _n(a, b), "own"),
    "oax": (lambda a, b, f, v: a + _x(a, b), "own"),
}
for _j, _join in (("add", _ADD), ("dif", _DIF), ("gap", _gap)):
    for _p in ("ss", "cc", "sc", "cs"):
        REF[_j + _p + "_v"] = (_blend(_TRANSFORM[_p[0]], _TRANSFORM[_p[1]], _join), "f32")

ALIASES = [n[:-2] for n in REF if n.endswith("_v")]
# operators whose first operand (or both) must be an array
NEEDS_ARRAY_X0 = {"min", "max", "_and", "_or", "_xor"} | {
    n for n in REF if len(n) == 3 and ("n" in n[::2] or "x" in n[::2])}
NEEDS_ARRAY_X1 = {"_and", "_or", "_xor"}

SPECIAL = np.array([nan, inf, -inf, 0.0, -0.0, 1.0, -1.0, 2.5, -3.0, 7.0])


def _operands(seed=7, n=400):
    """All pairs of special values, then random values with NaN and zeros."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(n) * 5
    b = rng.standard_normal(n) * 5
    a[rng.random(n) < 0.1] = nan
    b[rng.random(n) < 0.1] = nan
    a[rng.random(n) < 0.05] = 0.0
    b[rng.random(n) < 0.05] = 0.0
    return (np.concatenate([np.repeat(SPECIAL, len(SPECIAL)), a]),
            np.concatenate([np.tile(SPECIAL, len(SPECIAL)), b]))


A64, B64 = _operands()


def _forms(name):
    """(x0, x1) argument pairs: array/array, array/number, number/array."""
    # a harmonic blend divides a plain number, which raises for 0
    numbers = [2.5, -3] if name.startswith("hmean") else [0, 2.5, -3]
    forms = [(A64, B64)]
    if name not in NEEDS_ARRAY_X1:
        forms += [(A64, x) for x in numbers]
    if name not in NEEDS_ARRAY_X0:
        forms += [(float(x), B64) for x in numbers]
    return forms


def _expected_dtype(group, x0, x1):
    if group == "f32":
        return np.float32
    if group == "i32":
        return np.int32
    if group == "x0":
        return x0.dtype
    return np.result_type(x0, x1)


@pytest.fixture(params=[False, True], ids=["keep_inf", "inf_as_na"])
def flag(request, monkeypatch):
    monkeypatch.setattr(pairix_mod, "INF_AS_NA", request.param)
    return request.param


def _call(cls, name, x0, x1, v=None):
    with np.errstate(all="ignore"):
        if v is None:
            return getattr(cls, name)(x0, x1)
        return getattr(cls, name)(x0, x1, v)


@pytest.mark.parametrize("name", list(REF))
def test_operator_against_reference(name, flag):
    formula, group = REF[name]
    weights = [None, 0.3] if name.endswith("_v") else [None]
    for x0, x1 in _forms(name):
        kept = [np.copy(x) for x in (x0, x1)]
        for v in weights:
            got = _call(Pairix, name, x0, x1, v)
            a = np.broadcast_to(np.asarray(x0, np.float64), A64.shape).copy()
            b = np.broadcast_to(np.asarray(x1, np.float64), A64.shape).copy()
            with np.errstate(all="ignore"):
                want = np.asarray(formula(a, b, flag, 0.5 if v is None else v), dtype=np.float64)
            assert isinstance(got, np.ndarray) and got.shape == A64.shape
            assert got.dtype == _expected_dtype(group, x0, x1), (x0 if np.isscalar(x0) else x1)
            with np.errstate(all="ignore"):
                want = want.astype(got.dtype) if group != "i32" else want
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=0, equal_nan=True,
                                       err_msg="%s(%r, %r) v=%r" % (name, type(x0), type(x1), v))
        for x, k in zip((x0, x1), kept):
            np.testing.assert_array_equal(x, k)  # operands are never written
    got32 = _call(Pairix, name, A64.astype(np.float32), B64.astype(np.float32))
    assert got32.dtype == (np.int32 if group == "i32" else np.float32)


@pytest.mark.parametrize("name", ALIASES)
def test_alias_is_blend_at_half(name):
    x0, x1 = A64[:150], B64[:150]
    with np.errstate(all="ignore"):
        got = getattr(Pairix, name)(x0, x1)
        np.testing.assert_array_equal(got, getattr(Pairix, name + "_v")(x0, x1))
        np.testing.assert_array_equal(got, getattr(Pairix, name + "_v")(x0=x0, x1=x1, v=0.5))
    with pytest.raises(TypeError):
        getattr(Pairix, name)(x0, x1, 0.5)
    with pytest.raises(TypeError):
        getattr(Pairix, name)(x0, x1, v=0.5)


def test_alias_looks_its_target_up_at_call(monkeypatch):
    monkeypatch.setattr(Pairix, "amean_v", lambda x0, x1, v=0.5: "replaced")
    assert Pairix.amean(np.ones(2), np.ones(2)) == "replaced"


# ---------------------------------------------------------------- registry
def test_registry_lists():
    ops = Pairix.op_list
    assert len(ops) == 161 and len(set(ops)) == 161
    assert ops[:4] == ["add", "dif", "mul", "div"] and ops[-3:] == ["otx", "oan", "oax"]
    assert ops[24] == "amean" and ops[62] == "amean_v" and ops[100] == "oda" and ops[113] == "oma"
    assert set(ops) == set(REF) | set(ALIASES)
    assert len(Pairix.name_list) == 35
    assert Pairix.name_list[0] == "add(n1, n2)" and Pairix.name_list[16] == "_and(n3, n4)"
    assert Pairix.name_list[24] == "mod(n1, 10)" and Pairix.name_list[-1] == "lt(n1, 1)"
    assert Pairix.get_op_list() is Pairix.op_list
    assert Pairix_numba.get_op_list() == Pairix.op_list
    with pytest.raises(TypeError):
        Pairix.get_op_list(1)


def test_get_op_list_reports_both_sides(monkeypatch):
    monkeypatch.setattr(Pairix, "op_list", [n for n in Pairix.op_list if n != "tdx"] + ["nope"])
    with pytest.raises(AssertionError, match=r"^less = \{'tdx'\}, more = \{'nope'\}$"):
        Pairix.get_op_list()
    monkeypatch.setattr(Pairix, "op_list", Pairix.op_list + ["tdx", "tdx"])
    with pytest.raises(AssertionError, match=r"less = set\(\), more = \{'nope'\}"):
        Pairix.get_op_list()


def test_get_op_list_check_holds_under_optimised_mode():
    code = ("from kestrova.core.op.pairix import Pairix\n"
            "Pairix.op_list = Pairix.op_list[:-1]\n"
            "try:\n    Pairix.get_op_list()\nexcept AssertionError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "less = {'oax'}, more = set()"


def test_flag_is_copied_once(monkeypatch):
    from kestrova.util.const import CONST
    a, b = np.array([1.0, 1.0]), np.array([-1.0, 1.0])
    monkeypatch.setattr(pairix_mod, "INF_AS_NA", True)
    monkeypatch.setattr(CONST, "INF_AS_NA", False)
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(Pairix.oda(a, b), [nan, 0.5])
        monkeypatch.setattr(pairix_mod, "INF_AS_NA", False)
        monkeypatch.setattr(CONST, "INF_AS_NA", True)
        np.testing.assert_array_equal(Pairix.oda(a, b), [inf, 0.5])


# ---------------------------------------------------------------- fixed cases
I32 = np.array([2 ** 31 - 1, -2 ** 31, 65536], dtype=np.int32)
ONE32 = np.array([1, -1, 65536], dtype=np.int32)


@pytest.mark.parametrize("call, want", [
    # integer operands are widened before the arithmetic: no wrap-around
    (lambda: Pairix.add(I32, ONE32), [2.0 ** 31, -2.0 ** 31 - 1, 131072]),
    (lambda: Pairix.mul(I32[2:], ONE32[2:]), [2.0 ** 32]),
    (lambda: Pairix.dif(I32, ONE32), [2.0 ** 31 - 2, -2.0 ** 31 + 1, 0]),
    (lambda: Pairix.gap(I32[:1], -ONE32[:1]), [2.0 ** 31]),
    (lambda: Pairix.ret(ONE32[2:], I32[2:]), [0.0]),
    (lambda: Pairix.amean_v(I32[:1], I32[:1], 2), [2.0 ** 31 - 1]),
    (lambda: Pairix.adm(I32[:1], I32[:1]), [2.0 / (2 ** 31 - 1)]),
    (lambda: Pairix.rsiv(I32[:1], I32[:1]), [0.0]),
    # min/max widen an integer first operand instead of truncating the other
    (lambda: Pairix.min(np.array([1, 5], np.int32), 2.5), [1.0, 2.5]),
    (lambda: Pairix.max(np.array([1, 5], np.int32), np.array([1.5, 2.0])), [1.5, 5.0]),
    (lambda: Pairix.min(np.array([3, 1], np.int64), np.array([2, 0], np.int64)), [2, 0]),
    (lambda: Pairix.min(np.array([1, 2], np.uint8), -1), [-1, -1]),
    (lambda: Pairix.max(np.array([1, 5], np.int32), 2 ** 40), [2 ** 40, 2 ** 40]),
    (lambda: Pairix.max(np.array([1, 5], np.int32), np.array([2 ** 40, 0])), [2 ** 40, 5]),
    # a negative number under a square root is NaN, never complex
    (lambda: Pairix.qtq(np.array([4.0, 9.0]), -4), [nan, nan]),
    (lambda: Pairix.qaq(-1.0, np.array([4.0])), [nan]),
    (lambda: Pairix.amq(np.array([2.0]), -4), [nan]),
    # the geometric blend is NaN wherever an operand is NaN, at every weight
    (lambda: Pairix.gmean_v(np.array([nan, -4, 0, 4]), np.array([2.0, 9, 9, -9])), [nan, -6, 0, -6]),
    (lambda: Pairix.gmean_v(np.array([nan, 3.0]), np.array([2.0, 5.0]), 0), [nan, 5.0]),
    (lambda: Pairix.gmean_v(-3, 5, 0), -5.0),
    (lambda: Pairix.gmean_v(2, 3), np.sqrt(6.0)),
    (lambda: Pairix.gap(2, 5), 3.0),
    (lambda: Pairix.sand(2, 3), 1),
    (lambda: Pairix.sxor(2, 3), 0),
    (lambda: Pairix.mod(np.array([5, -5]), 3), [2, 1]),
    (lambda: Pairix.hmeant_v(np.array([1.0, 4.0]), np.array([4.0, 1.0])), [8 / 3, -8 / 3]),
])
def test_fixed_values(call, want):
    with np.errstate(all="ignore"):
        got = call()
    assert np.asarray(got).dtype.kind != "c"
    np.testing.assert_allclose(got, want, rtol=1e-6, equal_nan=True)


@pytest.mark.parametrize("cls", [Pairix, Pairix_numba])
@pytest.mark.parametrize("name", ["amq", "qtq", "qgq", "qaq"])
def test_root_of_negative_values_is_nan_without_warning(cls, name):
    a = np.array([-4.0, 9.0, nan])
    b = np.array([4.0, -1.0, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for x0, x1 in ((a, b), (a.astype(np.float32), b.astype(np.float32)),
                       (np.array([-4, 9, 1]), np.array([4, -1, 1])), (a, -4), (-4.0, b)):
            got = getattr(cls, name)(x0, x1)
            assert got.dtype.kind == "f" and np.isnan(got[:2]).any()
        if cls is Pairix:  # 0 / 0 gives its documented NaN without a warning too
            assert np.isnan(Pairix.oda(np.array([0.0]), np.array([0.0]))).all()


@pytest.mark.parametrize("flag_on, want", [(True, [0.0, 0.0, nan, 0.0]), (False, [0.0, nan, nan, -0.0])])
def test_zero_numerator_keeps_nan_divisor(monkeypatch, flag_on, want):
    monkeypatch.setattr(pairix_mod, "INF_AS_NA", flag_on)
    with np.errstate(all="ignore"):
        for cls in (Pairix, Pairix_numba):
            np.testing.assert_array_equal(cls.div(0, np.array([1.0, 0.0, nan, -2.0])), want)
            np.testing.assert_array_equal(cls.div(0, np.array([1.0, 0.0, nan, -2.0], np.float32)), want)


@pytest.mark.parametrize("call, error", [
    (lambda: Pairix.add(2, 3), AttributeError),
    (lambda: Pairix.gt(2, 3), AttributeError),
    (lambda: Pairix.min(3, np.array([1.0])), AttributeError),
    (lambda: Pairix.min(np.array([1.0]), True), TypeError),
    (lambda: Pairix._and(np.array([1.0]), 1), AttributeError),
    (lambda: Pairix.amean_v(2, 3), AttributeError),
    (lambda: Pairix.div(1, 0), ZeroDivisionError),
    (lambda: Pairix.hmean_v(np.ones(2), 0), ZeroDivisionError),
    (lambda: Pairix.add(np.ones(2), np.ones(3)), ValueError),
    (lambda: Pairix.add(np.ones(2)), TypeError),
    (lambda: Pairix.oda(np.ones(2), np.ones(2), 1), TypeError),
    (lambda: Pairix.amean_v(np.ones(2), np.ones(2), 0.5, 1), TypeError),
    (lambda: Pairix.add(x0=np.ones(2), y=np.ones(2)), TypeError),
])
def test_refusals(call, error):
    with np.errstate(all="ignore"), pytest.raises(error):
        call()


def test_keywords_and_integer_dtypes():
    a, b = np.array([3, 4]), np.array([1, 2])
    assert Pairix.oda(a=a.astype(float), b=b.astype(float)).tolist() == [0.75, 4 / 6]
    assert Pairix.rsiv(b=b, a=a).dtype == np.float64
    assert Pairix.add(x1=b, x0=a).dtype == np.float32
    assert Pairix.ptp(a, b).dtype == a.dtype and Pairix.ptp(a, b).tolist() == [8, 12]
    assert Pairix.mod(a, b).dtype == a.dtype
    assert Pairix.eq(a, 3).dtype == np.int32
    assert Pairix.min(a.astype(np.float32), 2.5).dtype == np.float32
    for name in ("add", "oda", "amean", "gt", "min", "oax"):
        assert getattr(Pairix, name)(np.array([]), np.array([])).shape == (0,)


def test_rsiv_plain_numbers(monkeypatch):
    monkeypatch.setattr(pairix_mod, "INF_AS_NA", False)
    assert Pairix.rsiv(1, 1) == 0.0
    monkeypatch.setattr(pairix_mod, "INF_AS_NA", True)
    with pytest.raises(TypeError):
        Pairix.rsiv(1, 1)


# ---------------------------------------------------------------- compiled twin
# Operators whose values pass through log1p, sin, cos or a general power: the C
# library and numpy's vector routines may differ by an ulp or two in each transform.
TRANSCENDENTAL = {n for n in REF if n.endswith("_v") and n.startswith(("log", "add", "dif", "gap", "gmean"))}
TRANSCENDENTAL.add("log_ret")


def _term_scale(name, x0, x1, v):
    """Magnitude whose 2 ulp bound the difference: the sum of the two transcendental
    terms, or for the geometric blend its two powers (each within 2 ulp)."""
    a = np.broadcast_to(np.asarray(x0, np.float64), A64.shape)
    b = np.broadcast_to(np.asarray(x1, np.float64), A64.shape)
    if name == "log_ret":
        return np.abs(_log_abs(b / a - 1))
    if name == "gmean_v":
        return 2 * np.abs(_gmean(a, b, v))
    t = {"log": _log_abs, "s": np.sin, "c": np.cos}
    base = name[:-2]
    if base.startswith("log"):
        t0 = t1 = _log_abs
    else:
        t0, t1 = t[base[3]], t[base[4]]
    return np.abs(v * t0(a)) + np.abs((1 - v) * t1(b))


@pytest.mark.parametrize("name", Pairix.op_list)
def test_twin_equals_plain(name, flag):
    weights = [None, 0.3, 2] if name.endswith("_v") else [None]
    for dtype in (np.float32, np.float64):
        for x0, x1 in _forms(name):
            x0 = x0.astype(dtype) if isinstance(x0, np.ndarray) else x0
            x1 = x1.astype(dtype) if isinstance(x1, np.ndarray) else x1
            for v in weights:
                want = _call(Pairix, name, x0, x1, v)
                got = _call(Pairix_numba, name, x0, x1, v)
                assert got.dtype == want.dtype and got.shape == want.shape
                target = name + "_v" if name in ALIASES else name
                if target in TRANSCENDENTAL:
                    with np.errstate(all="ignore"):
                        scale = _term_scale(target, x0, x1, 0.5 if v is None else v).astype(dtype)
                        tol = 2 * np.spacing(np.where(np.isfinite(scale), scale, 0).astype(dtype))
                    same_nan = np.isnan(got) == np.isnan(want)
                    assert same_nan.all(), name
                    with np.errstate(all="ignore"):
                        ok = np.isnan(want) | (got == want) | (np.abs(got.astype(np.float64) - want) <= tol)
                    assert ok.all(), (name, dtype, got[~ok][:3], want[~ok][:3])
                else:
                    np.testing.assert_array_equal(got, want, err_msg="%s %s v=%r" % (name, dtype, v))


def test_twin_hands_other_inputs_to_plain(monkeypatch):
    i32 = np.array([2 ** 31 - 1, 5], np.int32)
    np.testing.assert_array_equal(Pairix_numba.add(i32, i32), Pairix.add(i32, i32))
    np.testing.assert_array_equal(Pairix_numba.min(i32, 2.5), [2.5, 2.5])
    mixed = Pairix_numba.mul(np.ones(3, np.float32), np.full(3, 0.1))
    assert mixed.dtype == np.float32 and mixed.tolist() == Pairix.mul(np.ones(3, np.float32), np.full(3, 0.1)).tolist()
    strided = np.arange(10.0)[::2]
    np.testing.assert_array_equal(Pairix_numba.oda(strided, 1.0), Pairix.oda(strided, 1.0))
    assert Pairix_numba.gmean_v(2, 3) == Pairix.gmean_v(2, 3)
    np.testing.assert_array_equal(Pairix_numba.amean_v(np.ones(2), 1, 0.3), Pairix.amean_v(np.ones(2), 1, 0.3))
    with pytest.raises(AttributeError):
        Pairix_numba.add(2, 3)
    with pytest.raises(AttributeError):
        Pairix_numba.min(3, np.ones(2))
    with pytest.raises(ValueError):
        Pairix_numba.add(np.ones(2), np.ones(3))
    with pytest.raises(TypeError):
        Pairix_numba.amean(np.ones(2), np.ones(2), 0.5)


def test_twin_threads_on_long_columns(rng):
    n = 300_001
    a = rng.standard_normal(n).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    a[::97] = nan
    b[::89] = 0.0
    with np.errstate(all="ignore"):
        for name in ("add", "div", "tdx", "hmean", "sqrtmean", "gt", "mod"):
            np.testing.assert_array_equal(getattr(Pairix_numba, name)(a, b), getattr(Pairix, name)(a, b))


def test_twin_compiles_arrays_and_numbers(monkeypatch):
    import kestrova.core.op.pairix_numba as twin_mod
    calls = []
    real = twin_mod._kernels.pairwise

    class Spy:
        @staticmethod
        def pairwise(name, *args, **kwargs):
            calls.append(name)
            return real(name, *args, **kwargs)

    monkeypatch.setattr(twin_mod, "_kernels", Spy)
    plain_only = []
    for name in Pairix.op_list:
        for x0, x1 in _forms(name):
            x0 = x0.astype(np.float32) if isinstance(x0, np.ndarray) else x0
            x1 = x1.astype(np.float32) if isinstance(x1, np.ndarray) else x1
            del calls[:]
            _call(Pairix_numba, name, x0, x1)
            if not calls:
                plain_only.append((name, type(x0).__name__, type(x1).__name__))
    # the geometric blend forms a number's magnitude as a float64 scalar: left to numpy
    assert {n for n, _, _ in plain_only} == {"gmean", "gmean_v"}, plain_only


@pytest.mark.parametrize("numba_all", [False, True], ids=["plain", "twin"])
def test_definitions_through_fe_go(monkeypatch, numba_all):
    pd = pytest.importorskip("pandas")
    from kestrova.core.Tabulon import Tabulon
    from kestrova.util.const import CONST

    rng = np.random.default_rng(3)
    n1 = rng.standard_normal(50).astype(np.float32)
    n2 = rng.standard_normal(50).astype(np.float32)
    n1[::7] = nan
    n2[::5] = 0.0
    monkeypatch.setattr(CONST, "NUMBA_ALL", numba_all)
    dm = Tabulon(pd.DataFrame({"n1": n1, "n2": n2}))
    definitions = {
        "add(n1, n2)": lambda: Pairix.add(n1, n2),
        "div(n1, 1)": lambda: Pairix.div(n1, 1),
        "amean_v(n1, n2, 0.3)": lambda: Pairix.amean_v(n1, n2, 0.3),
        "hmeang(n1, n2)": lambda: Pairix.hmeang_v(n1, n2),
        "gt(n1, 0)": lambda: Pairix.gt(n1, 0),
        "tdx(n2, n1)": lambda: Pairix.tdx(n2, n1),
        "qaq(n1, 4)": lambda: Pairix.qaq(n1, 4),
    }
    with np.errstate(all="ignore"):
        dm.fe_go(list(definitions), verbose=0)
        for definition, want in definitions.items():
            np.testing.assert_array_equal(dm.get_col_numpy(definition), want(), err_msg=definition)


@pytest.mark.parametrize("args, error", [
    (("nope", np.ones(2), np.ones(2)), TypeError),
    (("add", np.ones(2, np.int32), np.ones(2, np.int32)), TypeError),
    (("add", np.ones(2, np.float32), np.ones(2)), TypeError),
    (("add", np.ones(2), np.ones(3)), ValueError),
    (("add", np.ones((2, 2)), 1.0), ValueError),
    (("add", np.ones(4)[::2], 1.0), ValueError),
    (("add", 1.0, 2.0), TypeError),
    (("add", np.ones(2), "1"), TypeError),
])
def test_kernel_checks_its_operands(args, error):
    from kestrova import _kernels
    with pytest.raises(error):
        _kernels.pairwise(*args)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_min_max_keep_x0_on_ties_and_signed_zeros(dtype):
    """x0 unless x1 is strictly beyond it: bit for bit, the sign of zero included."""
    pairs = [(0.0, -0.0), (-0.0, 0.0), (-0.0, -0.0), (nan, 1.0), (1.0, nan), (nan, nan), (2.0, 2.0),
             (-inf, inf), (inf, -inf), (3.0, -0.0), (-0.0, 3.0), (-1.0, 0.0)] * 5  # long enough for SIMD
    a = np.array([p[0] for p in pairs], dtype)
    b = np.array([p[1] for p in pairs], dtype)
    for op, take in [(Pairix.min, b < a), (Pairix.max, b > a)]:
        got, want = op(a, b), np.where(take, b, a)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


def test_large_results_keep_their_memory_while_shared():
    # A large result lives in a recycled block: it must not be handed out again while a
    # view or a frame column still shares it, and is reused once nothing does.
    import polars as pl
    from kestrova import _kernels

    rng = np.random.default_rng(3)
    n = 3_000_000
    a = rng.standard_normal(n, dtype=np.float32)
    b = rng.standard_normal(n, dtype=np.float32)
    _kernels._clear_result_cache()
    first = Pairix_numba.add(a, b)
    view, column = first[5:], pl.Series("s", first)
    expected = (a + b)[5:]
    del first
    others = [Pairix_numba.mul(a, b), _kernels.unary_op("neg", a, []),
              _kernels.ternary_op("sum3", a, b, a)]
    assert not any(np.shares_memory(view, o) for o in others)
    np.testing.assert_array_equal(view, expected)
    np.testing.assert_array_equal(column.to_numpy()[5:], expected)
    del others
    assert _kernels._result_cache_bytes() > 0
    del view
    np.testing.assert_array_equal(column.to_numpy()[5:], expected)
    del column
    again = Pairix_numba.dif(a, b)
    np.testing.assert_array_equal(again, a - b)


def _divmod_operands(dtype, n=100_003):
    """Dividends and divisors for floor division and remainder. The first half: quotients
    of every size under 2**31, exact multiples and dividends one unit off them. The second
    half adds quotients past 2**31, unrelated pairs, subnormals, and zeros of both signs,
    infinities and NaN (a block of rows without any of these gets no second look)."""
    rng = np.random.default_rng(11)
    half = n // 2
    b = (rng.standard_normal(n) * 2.0 ** rng.uniform(-60, 60, n)).astype(dtype)
    k = rng.uniform(-1, 1, n) * 2.0 ** np.r_[rng.uniform(0, 30.9, half), rng.uniform(0, 34, n - half)]
    k[::2] = np.trunc(k[::2])
    with np.errstate(all="ignore"):
        a = (k * b).astype(dtype)
        a = np.where(rng.random(n) < 0.5, np.nextafter(a, rng.choice([-inf, inf], n).astype(dtype)), a)
    mixed = half + np.flatnonzero(rng.random(n - half) < 0.2)
    a[mixed] = rng.standard_normal(len(mixed)).astype(dtype)
    special = np.array([0.0, -0.0, inf, -inf, nan, 1e-45, -1e-45, 1.0, -1.0], dtype)
    for x in (a, b):
        x[rng.integers(half, n, n // 50)] = special[rng.integers(0, len(special), n // 50)]
    return a, b


def _same_bits(got, want):
    """The same type, NaN at the same rows, and the same bits (the sign of a zero
    included) everywhere else."""
    assert got.dtype == want.dtype
    nan_got, nan_want = np.isnan(got), np.isnan(want)
    np.testing.assert_array_equal(nan_got, nan_want)
    unsigned = "u%d" % got.itemsize
    bad = np.flatnonzero(got[~nan_got].view(unsigned) != want[~nan_want].view(unsigned))
    assert bad.size == 0, (got[~nan_got][bad[:3]], want[~nan_want][bad[:3]])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_twin_floor_division_and_remainder_keep_numpy_bits(dtype, flag):
    a, b = _divmod_operands(dtype)
    for x0, x1 in [(a, b), (b, a), (a, 10), (a, -0.375), (a, 0), (2.5, b), (0, b)]:
        for name in ("ddiv", "mod"):
            _same_bits(_call(Pairix_numba, name, x0, x1), _call(Pairix, name, x0, x1))
