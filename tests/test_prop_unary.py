"""Property tests of the one-column family, its compiled twin and the old compiled
family: random columns of every type the container holds (with nulls, NaN, infinities,
signed zeros, huge values, 0 and 1 rows), each operator against a float64 reference
written here."""
import numpy as np
import polars as pl
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _typed_columns import (SETTINGS, assert_matches, assert_unchanged, operand, perturbed, rows, series, values64,
                            working_eps)
from kestrova.core.op.op_1 import OP_1
from kestrova.core.op.op_1_numba import OP_1_numba
from kestrova.core.op.op_1_numba_old import OP_1_numba as OP_1_numba_old


def _sign(v):
    return np.where(v > 0, 1.0, np.where(v < 0, -1.0, np.where(v == 0, 0.0, np.nan)))


def _bins(v, k, lo, hi):
    lo, hi = float(lo), float(hi)
    width = hi - lo
    if np.isnan(width):
        return np.full(v.shape, np.nan)
    if not width > 0:
        return np.where(np.isnan(v), np.nan, 0.0)
    return np.clip(np.floor((v - lo) * (k / width)), 0, k - 1)


# name -> (reference on float64 values and float parameters, compared exactly)
REFS = {
    "abs": (lambda v: np.where(v < 0, -v, v), True),
    "neg": (lambda v: 0.0 - v, True),
    "sign": (_sign, True),
    "inv": (lambda v: 1.0 / v, False),
    "sqrt": (lambda v: np.where(v >= 0, np.abs(v) ** 0.5, np.nan), False),
    "log_abs": (lambda v: _sign(v) * np.log1p(np.abs(v)), False),
    "power": (lambda v: v * v, False),
    "cutpos": (lambda v: np.where(np.isnan(v), np.nan, np.where(v < 0, v, 0.0)), True),
    "cutneg": (lambda v: np.where(np.isnan(v), np.nan, np.where(v > 0, v, 0.0)), True),
    "sin": (np.sin, False),
    "cos": (np.cos, False),
    "tanh": (np.tanh, False),
    "sigmoid": (lambda v: 1.0 / (1.0 + np.exp(-v)), False),
    "exp": (np.exp, False),
    "isnan": (lambda v: np.isnan(v).astype(float), True),
    "notnan": (lambda v: (~np.isnan(v)).astype(float), True),
    "fillna_v": (lambda v, c: np.where(np.isnan(v), c, v), True),
    "zscore_v": (lambda v, m, s: (v - m) * 0.0 if s == 0 else (v - m) / s, False),
    "bin_v": (_bins, True),
    "clip_v": (lambda v, lo, hi: np.where(np.isnan(v), np.nan, np.minimum(np.maximum(v, lo), hi)), True),
    "linear_v": (lambda v, a, b: v * a + b, False),
    "power_v": (lambda v, p: _sign(v) * np.abs(v) ** p, False),
}

number = st.one_of(st.integers(-5, 5), st.floats(-10, 10, allow_nan=False).map(lambda f: round(f, 3)))


@st.composite
def _params(draw, op, s):
    """Parameters as a definition or the fitting hands them: plain numbers, and for the
    bin bounds also the column's own numpy scalars (the fitted minimum and maximum)."""
    if op == "fillna_v":
        return (draw(number),)
    if op == "zscore_v":
        return (draw(number), draw(st.sampled_from([0, 0.0, 1, 2.5])))
    if op == "bin_v":
        k = draw(st.integers(1, 12))
        x = operand(s)
        if draw(st.booleans()) and x.dtype != object and (~np.isnan(values64(s))).any():
            with np.errstate(invalid="ignore"):
                lo, hi = np.nanmin(x), np.nanmax(x)
            return (k, lo, hi) if draw(st.booleans()) else (k, float(lo), float(hi))
        lo, hi = sorted([draw(number), draw(number)])
        return (k, lo, hi)
    if op == "clip_v":
        lo, hi = sorted([draw(number), draw(number)])
        return (lo, hi)
    if op == "linear_v":
        return (draw(number), draw(number))
    if op == "power_v":
        return (draw(st.sampled_from([0.5, 2, 3, 0.37, -1])),)
    return ()


def _check(op, got, x, v, params):
    ref, exact = REFS[op]
    fparams = [float(p) for p in params]
    eps = working_eps(x, got)
    with np.errstate(all="ignore"):
        want, spread, stable = perturbed(lambda a: ref(a, *fparams), [v], eps)
    assert_matches(got, want, eps=eps, spread=None if exact else spread, stable=None if exact else stable,
                   exact=exact, what="%s%r on %s" % (op, tuple(params), x.dtype))


@pytest.mark.parametrize("cls", [OP_1, OP_1_numba], ids=["plain", "twin"])
@SETTINGS
@given(data=st.data())
def test_unary_operators_on_typed_columns(cls, data):
    s = data.draw(series(data.draw(rows)))
    x = operand(s)
    v = values64(s)
    before = x.copy()
    for op in REFS:
        params = data.draw(_params(op, s), label=op)
        with np.errstate(all="raise", under="ignore"):
            got = getattr(cls, op)(x, *params)
        _check(op, got, x, v, params)
    assert_unchanged(x, before)  # operands are never written


@SETTINGS
@given(data=st.data())
def test_old_compiled_family_on_typed_columns(data):
    s = data.draw(series(data.draw(rows)))
    x = operand(s)
    v = values64(s)
    for op in OP_1_numba_old.op_list:
        got = OP_1_numba_old.numba_1(op, x, "T0", {}, {})
        _check(op[len("numba_"):], got, x, v, ())


def _rank_ref(s, method, pct):
    """Ranks among the valid values, compared in the column's own type (exact for
    64-bit integers); NaN and null unranked."""
    valid = s.is_not_null()
    if s.dtype.is_float():
        valid &= s.is_not_nan().fill_null(False)
    out = np.full(len(s), np.nan)
    x = s.filter(valid).to_numpy()  # no nulls left: the column's own type
    if not len(x):
        return out
    vals = np.sort(x)
    lo = np.searchsorted(vals, x, "left")
    hi = np.searchsorted(vals, x, "right")
    if method == "average":
        r = (lo + 1 + hi) / 2.0
    elif method == "min":
        r = lo + 1.0
    elif method == "max":
        r = hi.astype(float)
    else:  # dense
        r = np.searchsorted(np.unique(vals), x, "left") + 1.0
    if pct:
        r = r / (len(np.unique(vals)) if method == "dense" else len(vals))
    out[valid.to_numpy()] = r
    return out


@pytest.mark.parametrize("cls", [OP_1, OP_1_numba], ids=["plain", "twin"])
@SETTINGS
@given(data=st.data())
def test_rank_on_typed_columns(cls, data):
    s = data.draw(series(data.draw(rows)))
    method = data.draw(st.sampled_from(["average", "min", "max", "dense"]))
    pct = data.draw(st.booleans())
    got = cls.rank_v(s, method, "pct") if pct else cls.rank_v(s, method)
    want = _rank_ref(s, method, pct)
    np.testing.assert_allclose(got, want, rtol=1e-6, equal_nan=True)
    np.testing.assert_allclose(cls.rank(s), _rank_ref(s, "average", True), rtol=1e-6, equal_nan=True)
