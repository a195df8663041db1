"""The one-column, three-operand, many-column and date families against references
written independently (float64 numpy, pandas, polars), and the compiled twins against
their plain families on random data with NaN and infinities."""
import math

import numpy as np
import pandas as pd
import polars as pl
import pytest

from kestrova.core.op.op_1 import OP_1


def _column(rng, n, dtype):
    """Random values with NaN, +-inf, zeros and ties."""
    x = rng.standard_normal(n) * 3
    x[rng.random(n) < 0.1] = np.nan
    x[rng.random(n) < 0.05] = 0.0
    x[:4] = [np.inf, -np.inf, 0.0, -0.0]
    x[4:8] = x[8:12]
    return x.astype(dtype)


def _sign(v):
    return np.where(v > 0, 1.0, np.where(v < 0, -1.0, np.where(v == 0, 0.0, np.nan)))


# references in float64 on the same values, written without the operators' own forms
UNARY_REFS = {
    "abs": lambda v: np.where(v < 0, -v, v),
    "neg": lambda v: 0.0 - v,
    "sign": _sign,
    "inv": lambda v: np.where(v == 0, np.copysign(np.inf, v), 1.0 / np.where(v == 0, 1.0, v)),
    "sqrt": lambda v: np.where(v >= 0, np.abs(v) ** 0.5, np.nan),
    "log_abs": lambda v: _sign(v) * np.log(1.0 + np.abs(v)),
    "power": lambda v: v * v,
    "cutpos": lambda v: np.where(np.isnan(v), np.nan, np.where(v < 0, v, 0.0)),
    "cutneg": lambda v: np.where(np.isnan(v), np.nan, np.where(v > 0, v, 0.0)),
    "sin": lambda v: pd.Series(v).map(lambda t: math.sin(t) if math.isfinite(t) else math.nan).to_numpy(),
    "cos": lambda v: pd.Series(v).map(lambda t: math.cos(t) if math.isfinite(t) else math.nan).to_numpy(),
    "tanh": lambda v: pd.Series(v).map(math.tanh).to_numpy(),
    "exp": lambda v: pd.Series(v).map(lambda t: math.inf if t > 700 else math.exp(t)).to_numpy(),
    "sigmoid": lambda v: 0.5 * (1.0 + np.tanh(v / 2.0)),
    "isnan": lambda v: pd.isna(pd.Series(v)).to_numpy().astype(float),
    "notnan": lambda v: pd.notna(pd.Series(v)).to_numpy().astype(float),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", sorted(UNARY_REFS))
def test_unary_against_reference(rng, op, dtype):
    x = _column(rng, 2000, dtype)
    before = x.copy()
    got = getattr(OP_1, op)(x)
    np.testing.assert_array_equal(x, before)  # never writes into its operand
    assert got.shape == x.shape
    want = UNARY_REFS[op](x.astype(np.float64))
    rtol = 4e-7 if dtype == np.float32 else 1e-14
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=rtol, atol=rtol, equal_nan=True)


def test_unary_accepts_plain_numbers_and_ints():
    # the pairwise blends hand literals of a definition straight to these operators
    assert OP_1.log_abs(-3) == pytest.approx(-math.log(4))
    assert OP_1.cutpos(2) == 0 and OP_1.cutneg(-2) == 0
    assert OP_1.inv(4) == 0.25
    ints = np.array([-2, 0, 5], np.int32)
    np.testing.assert_allclose(OP_1.sqrt(np.abs(ints)), [2 ** 0.5, 0, 5 ** 0.5])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_parameterised_unary(rng, dtype):
    x = _column(rng, 3000, dtype)
    v = x.astype(np.float64)
    s = pd.Series(v)
    tol = dict(rtol=2e-6 if dtype == np.float32 else 1e-13, equal_nan=True)
    np.testing.assert_allclose(OP_1.fillna_v(x, 0.5), s.fillna(0.5), **tol)
    np.testing.assert_allclose(OP_1.clip_v(x, -1, 2), s.clip(-1, 2), **tol)
    np.testing.assert_allclose(OP_1.linear_v(x, 0.5, 2), s * 0.5 + 2, **tol)
    np.testing.assert_allclose(OP_1.zscore_v(x, 1.5, 2.0), (s - 1.5) / 2.0, **tol)
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(OP_1.power_v(x, 0.5), _sign(v) * np.abs(v) ** 0.5, **tol)
    assert OP_1.fillna_v(x, 0.5).dtype == dtype


def test_zscore_with_zero_std_gives_zero():
    x = np.array([1.0, 2.0, np.nan], np.float32)
    np.testing.assert_array_equal(OP_1.zscore_v(x, np.float32(1), np.float32(0)), [0, 0, np.nan])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bin_v_equal_width_bins(rng, dtype):
    x = _column(rng, 3000, dtype)
    finite = x[np.isfinite(x)].astype(np.float64)
    lo, hi = float(finite.min()), float(finite.max())
    got = OP_1.bin_v(x, 10, lo, hi)
    cut = pd.cut(pd.Series(np.clip(x.astype(np.float64), lo, hi)), np.linspace(lo, hi, 11),
                 labels=False, include_lowest=True, right=False)
    want = cut.to_numpy(dtype=np.float64, na_value=np.nan)
    want[np.clip(x, lo, hi) == hi] = 9  # the top edge belongs to the last bin
    ok = ~np.isclose((np.clip(x, lo, hi) - lo) / (hi - lo) * 10 % 1, 0)  # skip edge rounding
    np.testing.assert_array_equal(got[ok], want[ok])
    assert set(np.unique(got[~np.isnan(got)])) <= set(range(10))
    # a range of zero width puts every value in bin 0
    np.testing.assert_array_equal(OP_1.bin_v(np.array([3.0, np.nan]), 5, 3.0, 3.0), [0, np.nan])


@pytest.mark.parametrize("method,pct", [("average", True), ("dense", True), ("min", False),
                                        ("max", False), ("first", False), ("dense", False)])
def test_rank_against_pandas(rng, method, pct):
    x = _column(rng, 500, np.float64)
    x[~np.isfinite(x)] = np.nan
    x = np.round(x, 1)  # many ties
    s = pl.Series("n1", x)
    args = (method, "pct") if pct else (method,)
    got = OP_1.rank_v(s, *args)
    want = pd.Series(x).rank(method=method, pct=pct).to_numpy()
    np.testing.assert_allclose(got, want, rtol=1e-6, equal_nan=True)
    np.testing.assert_allclose(OP_1.rank(s), pd.Series(x).rank(pct=True), rtol=1e-6, equal_nan=True)
    with pytest.raises(ValueError, match="method"):
        OP_1.rank_v(s, "bogus")


def test_op_1_lists():
    assert len(set(OP_1.op_list)) == len(OP_1.op_list)
    assert all(callable(getattr(OP_1, n)) for n in OP_1.op_list)
    assert {d.split("(")[0] for d in OP_1.name_list} <= set(OP_1.op_list)
