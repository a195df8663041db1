"""The one-column, three-operand, many-column and date families against references
written independently (float64 numpy, pandas, polars), and the compiled twins against
their plain families on random data with NaN and infinities."""
import math
import re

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
    from kestrova.core.op.pairix import Pairix
    assert not set(OP_1.op_list) & set(Pairix.op_list)  # the unary family would shadow them
    assert len(set(OP_1.op_list)) == len(OP_1.op_list)
    assert all(callable(getattr(OP_1, n)) for n in OP_1.op_list)
    assert {d.split("(")[0] for d in OP_1.name_list} <= set(OP_1.op_list)


# --- compiled twins: equal to the plain family ---------------------------------------

from kestrova.core.op.op_1_numba import OP_1_numba  # noqa: E402
from kestrova.core.op.op_1_numba_old import OP_1_numba as OP_1_numba_old  # noqa: E402
from kestrova.core.op.op_3 import OP_3  # noqa: E402
from kestrova.core.op.op_3_numba import OP_3_numba  # noqa: E402
from kestrova.core.op.op_m import OP_m  # noqa: E402
from kestrova.core.op.op_m_numba import OP_m_numba  # noqa: E402
from kestrova.core.op.op_other import OP_other  # noqa: E402

# operators whose twin may differ from numpy's own vectorised transcendental functions
ULP_OPS = {"log_abs", "sin", "cos", "tanh", "exp", "sigmoid", "power_v"}
UNARY_ARGS = {"fillna_v": (0.5,), "zscore_v": (np.float32(0.25), np.float32(1.5)),
              "bin_v": (7, np.float32(-3.0), np.float32(4.0)), "clip_v": (-1, 0.75),
              "linear_v": (0.3, -2), "power_v": (0.37,)}


def _ulps(a, b):
    """Distance in units of the last place, per element (NaN and inf must coincide)."""
    np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
    np.testing.assert_array_equal(a[np.isinf(a)], b[np.isinf(a)])
    ok = np.isfinite(a)
    it = np.int32 if a.dtype == np.float32 else np.int64
    ia, ib = a[ok].view(it).astype(np.int64), b[ok].view(it).astype(np.int64)
    ia = np.where(ia < 0, np.iinfo(it).min - ia, ia)
    ib = np.where(ib < 0, np.iinfo(it).min - ib, ib)
    return np.abs(ia - ib)


def _assert_twin(plain, twin, ulp_ok):
    assert twin.dtype == plain.dtype and twin.shape == plain.shape
    if ulp_ok:
        assert _ulps(plain, twin).max(initial=0) <= 2
    else:
        np.testing.assert_array_equal(twin, plain)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", [n for n in OP_1.op_list if not n.startswith("rank")])
def test_unary_twin_equals_plain(rng, op, dtype):
    x = _column(rng, 100_003, dtype)  # big enough to run on several threads
    before = x.copy()
    args = UNARY_ARGS.get(op, ())
    _assert_twin(getattr(OP_1, op)(x, *args), getattr(OP_1_numba, op)(x, *args), op in ULP_OPS)
    np.testing.assert_array_equal(x, before)


def test_unary_twin_hands_other_inputs_to_plain():
    ints = np.array([-4, 0, 9], np.int32)
    np.testing.assert_array_equal(OP_1_numba.sqrt(ints), OP_1.sqrt(ints))
    assert OP_1_numba.log_abs(-3) == OP_1.log_abs(-3)
    strided = np.arange(10, dtype=np.float32)[::2]
    np.testing.assert_array_equal(OP_1_numba.neg(strided), -strided)
    s = pl.Series([3.0, 1.0, 2.0])
    np.testing.assert_array_equal(OP_1_numba.rank(s), OP_1.rank(s))
    x = np.array([1.0, np.nan, 3.0], np.float32)
    # a float64 scalar would widen the plain result: the twin must too
    assert OP_1_numba.linear_v(x, np.float64(2), 1).dtype == np.float64
    np.testing.assert_array_equal(OP_1_numba.clip_v(x, np.nan, 1), OP_1.clip_v(x, np.nan, 1))
    np.testing.assert_array_equal(OP_1_numba.bin_v(x, 3, 1.0, 1.0), [0, np.nan, 0])
    assert OP_1_numba.isnan(x).dtype == np.int32
    assert OP_1_numba_old.numba_1("numba_log_abs", x, "T0", {}, {}).dtype == np.float32
    with pytest.raises(ValueError):
        OP_1_numba_old.numba_1("numba_bogus", x, "T0", {}, {})


def _three(rng, n, dtype):
    xs = [_column(rng, n, dtype) for _ in range(3)]
    xs[2][::5] = xs[1][::5]  # ties
    return xs


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", OP_3.op_list)
def test_ternary_twin_equals_plain(rng, op, dtype):
    xs = _three(rng, 50_001, dtype)
    args = (0.3,) if op.endswith("_v") else ()
    with np.errstate(invalid="ignore"):
        _assert_twin(getattr(OP_3, op)(*xs, *args), getattr(OP_3_numba, op)(*xs, *args), False)
    # a plain number among the operands goes to the plain family
    np.testing.assert_array_equal(getattr(OP_3_numba, op)(xs[0], 1.5, xs[2], *args),
                                  getattr(OP_3, op)(xs[0], 1.5, xs[2], *args))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.dtype(">f8")])
def test_where3_keeps_the_bits_of_the_chosen_operand(rng, dtype):
    n = 20_001
    x0 = rng.standard_normal(n)
    x0[::7] = np.nan
    x0[1::13] = 0.0
    x0[2::17] = -0.0
    x1, x2 = (rng.standard_normal(n).astype(dtype) for _ in range(2))
    x1[::5], x2[1::5] = -0.0, -0.0
    bits = np.dtype(dtype).newbyteorder("=").str.replace("f", "u")
    x1.view(bits)[3::11] = np.array(0x7FF4000000000001 if x1.itemsize == 8 else 0xFFC00123, dtype=bits)
    x2[4::11] = -np.inf
    for a, b, c in [(x0, x1, x2), (x0.astype(np.float32), x1, x2), (x0[::2], x1[::2], x2[::-2]),
                    (x0, x1, 1.5), (x0[:0], x1[:0], x2[:0])]:
        got = OP_3.where3(a, b, c)
        with np.errstate(invalid="ignore"):
            want = np.where(a > 0, b, c)
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()
        if isinstance(c, np.ndarray):
            assert not np.shares_memory(got, b) and not np.shares_memory(got, c)


def test_ternary_against_pandas(rng):
    xs = _three(rng, 3000, np.float64)
    xs = [np.where(np.isinf(x), 1.0, x) for x in xs]
    df = pd.DataFrame({"a": xs[0], "b": xs[1], "c": xs[2]})
    any_nan = df.isna().any(axis=1)
    tol = dict(rtol=1e-12, atol=1e-12, equal_nan=True)
    for op, want in [("sum3", df.sum(axis=1)), ("mean3", df.mean(axis=1)), ("min3", df.min(axis=1)),
                     ("max3", df.max(axis=1)), ("median3", df.median(axis=1)), ("std3", df.std(axis=1))]:
        np.testing.assert_allclose(getattr(OP_3, op)(*xs), want.mask(any_nan), **tol, err_msg=op)
    np.testing.assert_allclose(OP_3.where3(*xs), df.b.where(df.a > 0, df.c), **tol)
    lifted = pd.concat([df[["a", "b"]].max(axis=1), df.c], axis=1).min(axis=1)
    np.testing.assert_allclose(OP_3.clip3(*xs), lifted.mask(any_nan), **tol)
    np.testing.assert_allclose(OP_3.wmean3_v(*xs, 0.5), 0.5 * df.a + 0.25 * df.b + 0.25 * df.c, **tol)


def _matrix(rng, rows, k, dtype, order):
    m = np.stack([_column(rng, rows, dtype) for _ in range(k)], axis=1)
    m[::7] = np.nan  # rows without a valid value
    m[1::11, 1:] = np.nan  # rows with one
    return np.asarray(m, order=order)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", OP_m.op_list)
def test_many_twin_equals_plain(rng, op, dtype, order):
    xs = _matrix(rng, 40_001, 5, dtype, order)
    _assert_twin(getattr(OP_m, op)(xs), getattr(OP_m_numba, op)(xs), False)


def test_many_against_pandas(rng):
    xs = _matrix(rng, 2000, 4, np.float64, "F")
    xs[np.isinf(xs)] = 2.0
    df = pd.DataFrame(xs)
    some = df.notna().any(axis=1)
    arg = {f: pd.Series(np.nan, index=df.index).mask(some, getattr(df[some], f)(axis=1).astype(float))
           for f in ("idxmin", "idxmax")}
    tol = dict(rtol=1e-12, atol=1e-12, equal_nan=True)
    for op, want in [("mean_m", df.mean(axis=1)), ("sum_m", df.sum(axis=1)), ("std_m", df.std(axis=1)),
                     ("min_m", df.min(axis=1)), ("max_m", df.max(axis=1)), ("median_m", df.median(axis=1)),
                     ("range_m", df.max(axis=1) - df.min(axis=1)), ("nonan_m", df.count(axis=1)),
                     ("argmin_m", arg["idxmin"]), ("argmax_m", arg["idxmax"])]:
        np.testing.assert_allclose(getattr(OP_m, op)(xs), want, **tol, err_msg=op)
    assert OP_m.nonan_m(xs).dtype == np.int32
    one = xs[:, :1]
    np.testing.assert_allclose(OP_m.median_m(one), one[:, 0], equal_nan=True)


def test_date_operators_against_pandas():
    days = pd.Series(pd.date_range("2015-12-20", periods=400, freq="D"))
    ints = pl.Series("date", days.dt.strftime("%Y%m%d").astype(int), dtype=pl.Int32)
    texts = pl.Series("date", days.dt.strftime("%Y-%m-%d").tolist()[:-1] + [None])
    for s in (ints, texts):
        dt = OP_other.to_datetime(s)
        assert dt.dtype == pl.Datetime("us")
        np.testing.assert_array_equal(OP_other.date_int(dt).to_numpy()[:-1], ints.to_numpy()[:-1])
    dt = OP_other.to_datetime(ints)
    assert OP_other.date_str(dt).to_list() == days.dt.strftime("%Y-%m-%d").tolist()
    np.testing.assert_array_equal(OP_other.timestamp(dt), days.astype("int64") // 10 ** 9)
    p = dt.to_pandas()
    np.testing.assert_array_equal(OP_other.dow(p), days.dt.weekday)
    np.testing.assert_array_equal(OP_other.weekend(p), days.dt.weekday >= 5)
    np.testing.assert_array_equal(OP_other.year(p), days.dt.year)
    np.testing.assert_array_equal(OP_other.month(p), days.dt.month)
    np.testing.assert_array_equal(OP_other.day(p), days.dt.day)
    hol = OP_other.holiday(p)
    assert set(days[hol == 1].dt.strftime("%m-%d")) >= {"12-25", "01-01", "07-04"}
    np.testing.assert_array_equal(OP_other.days_diff(p, p), 0)
    np.testing.assert_array_equal(OP_other.days_diff(p, 20151220), np.arange(400))
    np.testing.assert_array_equal(OP_other.seconds_diff(p, "2015-12-21"), (np.arange(400) - 1) * 86400.0)
    assert OP_other.substr(OP_other.date_str(dt), 5, 10).to_list() == days.dt.strftime("%m-%d").tolist()
    missing = OP_other.to_datetime(texts).to_pandas()
    assert np.isnan(OP_other.year(missing)[-1]) and OP_other.weekend(missing)[-1] == 0


@pytest.mark.parametrize("family", [OP_1, OP_1_numba, OP_1_numba_old, OP_3, OP_3_numba, OP_m, OP_m_numba, OP_other])
def test_lists_name_operators_of_the_family(family):
    assert len(set(family.op_list)) == len(family.op_list)
    assert all(callable(getattr(family, n, None)) or family is OP_1_numba_old for n in family.op_list)
    assert family.name_list


def test_op_dict_entries_build_in_their_templates():
    from kestrova.core.op import OP_DICT
    assert list(OP_DICT) == ["op_1", "op_1_v", "pairix", "pairix_v", "op_3", "op_3_v", "op_m", "x", "roll",
                             "agg", "gp", "roll_2", "agg_2", "gp_2", "merge"]
    assert all(isinstance(n, str) for v in OP_DICT.values() for n in v)
    assert "rank_v" not in OP_DICT["op_1_v"] and "wmean3_v" in OP_DICT["op_3_v"]


def test_kernels_refuse_bad_buffers():
    from kestrova import _kernels as k
    f = np.ones(6, np.float32)
    bad = [
        (TypeError, lambda: k.unary_op("abs", np.ones(3, np.int32), [])),
        (ValueError, lambda: k.unary_op("abs", np.ones((2, 3), np.float32), [])),
        (ValueError, lambda: k.unary_op("abs", f[::2], [])),
        (ValueError, lambda: k.unary_op("zscore_v", f, [1.0])),
        (ValueError, lambda: k.unary_op("bogus", f, [])),
        (TypeError, lambda: k.ternary_op("sum3", f, f.astype(np.float64), f)),
        (ValueError, lambda: k.ternary_op("sum3", f, f[:3], f)),
        (ValueError, lambda: k.many_op("mean_m", f)),
        (TypeError, lambda: k.many_op("mean_m", np.ones((2, 2), bool))),
    ]
    for error, call in bad:
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_many_rows_independent_of_length(rng, dtype):
    """Long matrices are worked through in row blocks: every row's result must be the
    one it gets in a short matrix of its own neighbourhood."""
    xs = _matrix(rng, 150_001, 4, dtype, "F")
    xs[5::13, :2] = 0.0
    xs[6::13, 0] = -0.0
    for op in OP_m.op_list:
        whole = getattr(OP_m, op)(xs)
        parts = np.concatenate([getattr(OP_m, op)(xs[lo:lo + 997]) for lo in range(0, len(xs), 997)])
        assert whole.dtype == parts.dtype
        np.testing.assert_array_equal(whole, parts, err_msg=op)
        np.testing.assert_array_equal(np.signbit(whole), np.signbit(parts), err_msg=op)


@pytest.mark.parametrize("numba_all", [False, True], ids=["plain", "twin"])
def test_bins_of_a_rebuild_equal_the_first_build(monkeypatch, numba_all):
    """The first build fits the bounds, a rebuild reads them from the cache: every row
    keeps its bin, also on a wide-range integer column (whose range once wrapped) and on
    float32 values next to the bin edges."""
    from kestrova.core.Tabulon import Tabulon
    from kestrova.util.const import CONST

    monkeypatch.setattr(CONST, "NUMBA_ALL", numba_all)
    edges = np.linspace(-1.3, 2.9, 8).astype(np.float32)
    near = np.concatenate([edges, np.nextafter(edges, np.float32(-10)), np.nextafter(edges, np.float32(10))])
    frame = pd.DataFrame({
        "wide": np.array([-2 ** 31, 2 ** 31 - 1, 0, -5, 7, 2 ** 30, -2 ** 30, 1] * 3, np.int32)[:24],
        "f32": np.resize(near, 24).astype(np.float32),
        "small": np.resize(np.array([-3, 0, 1, 5], np.int8), 24),
    })
    dm = Tabulon(frame)
    for c in frame.columns:
        definition = "bin_v(%s, 7)" % c
        dm.fe_go([definition], verbose=0)
        first = dm.get_col_numpy(definition).copy()
        dm.drop([definition], verbose=False)
        dm.fe_go([definition], verbose=0)
        np.testing.assert_array_equal(dm.get_col_numpy(definition), first, err_msg=c)
        v = frame[c].to_numpy(np.float64)
        want = np.clip(np.floor((v - v.min()) * (7 / (v.max() - v.min()))), 0, 6)
        np.testing.assert_array_equal(first, want, err_msg=c)
        assert len(np.unique(first)) > 1, c


def _typed_frame(n):
    """Columns of several types the container holds, nulls included, n rows."""
    rng = np.random.default_rng(n)
    f = rng.standard_normal(n).astype(np.float32)
    f[::3] = np.nan
    return pl.DataFrame({
        "i8": pl.Series(rng.integers(-128, 128, n), dtype=pl.Int8),
        "u32": pl.Series(rng.integers(2 ** 30, 2 ** 31, n, dtype=np.uint32), dtype=pl.UInt32),
        "b": pl.Series([None if i % 4 == 1 else bool(i % 2) for i in range(n)], dtype=pl.Boolean),
        "t": pl.Series([bool(i % 3) for i in range(n)], dtype=pl.Boolean),
        "f": pl.Series(f, dtype=pl.Float32),
        "i32n": pl.Series([None if i % 5 == 2 else 2 ** 31 - 1 - i for i in range(n)], dtype=pl.Int32),
    })


@pytest.mark.filterwarnings("ignore:All-NaN slice")  # the bounds of a column without a value
@pytest.mark.parametrize("n", [0, 1, 7])
@pytest.mark.parametrize("numba_all", [False, True], ids=["plain", "twin"])
def test_every_operator_through_fe_go_on_typed_columns(monkeypatch, numba_all, n):
    """Every operator of the unary, pairwise, three-operand and many-column families on
    integer, boolean (with nulls) and float columns of 0, 1 and 7 rows: one value per
    row is stored, never in float16, plain and twin alike."""
    from kestrova.core.Tabulon import Tabulon
    from kestrova.core.op.pairix import Pairix
    from kestrova.util.const import CONST

    monkeypatch.setattr(CONST, "NUMBA_ALL", numba_all)
    dm = Tabulon(_typed_frame(n))
    params = {"fillna_v": ", 0", "zscore_v": ", 0.5, 2", "bin_v": ", 5", "clip_v": ", 0, 1",
              "linear_v": ", 2, 1", "power_v": ", 0.5", "rank_v": ", dense, pct"}
    cols = ["i8", "u32", "b", "t", "f", "i32n"]
    # (the bounds of bin_v are fitted by a reduction, which refuses an empty column)
    defs = ["%s(%s%s)" % (op, c, params.get(op, "")) for op in OP_1.op_list for c in cols
            if n or op != "bin_v"]
    defs += ["%s(%s, %s)" % (op, c0, c1) for op in Pairix.op_list for c0, c1 in zip(cols, cols[1:] + cols[:1])]
    defs += ["%s(%s, %s, %s%s)" % (op, c, "b", "f", ", 0.3" if op.endswith("_v") else "")
             for op in OP_3.op_list for c in ("i8", "t")]
    defs += ["%s(%s)" % (op, ", ".join(group)) for op in OP_m.op_list
             for group in (("i8", "u32"), ("b", "t"), ("t", "f", "i32n"))]
    with np.errstate(all="ignore"):
        dm.fe_go(defs, verbose=0)
    frame = dm.df_dict["T0"]
    for d in defs:
        assert len(frame[d]) == n and "16" not in str(frame[d].dtype), d


def _ulps_from(got, want64):
    """Distance in float32 steps between ``got`` and the float64 values rounded to
    float32 (NaN against NaN counts 0; NaN against a number is huge)."""
    want = want64.astype(np.float32)
    g = got.astype(np.float32).view(np.int32).astype(np.int64)
    w = want.view(np.int32).astype(np.int64)
    # the integer line of floats: negative floats mirrored below zero
    g = np.where(g < 0, -(g & 0x7FFFFFFF), g)
    w = np.where(w < 0, -(w & 0x7FFFFFFF), w)
    d = np.abs(g - w)
    both_nan = np.isnan(got) & np.isnan(want)
    d[both_nan] = 0
    d[np.isnan(got) != np.isnan(want)] = 2 ** 40
    return d


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_vector_sin_cos_log_of_float32_within_an_ulp():
    """The float32 sine, cosine and log_abs of the compiled twins run block by block in
    vector code, with arguments out of the fast range (huge, infinite, NaN) mended one by
    one: scattered over a long column (many blocks and threads), every value within an
    ulp of the float64 result, signed zeros kept."""
    from kestrova.core.op.op_1_numba import OP_1_numba
    from kestrova.core.op.pairix_numba import Pairix_numba

    rng = np.random.default_rng(11)
    n = 300_001
    x = (rng.standard_normal(n) * rng.choice([1e-7, 1.0, 30.0, 5e4, 1e9], n)).astype(np.float32)
    special = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 65536, -65536, 65537, 3.4e38, 1e-45, 2.0 ** -12],
                       np.float32)
    x[rng.integers(0, n, 2000)] = rng.choice(special, 2000)
    x64 = x.astype(np.float64)
    refs = {"sin": np.sin(x64), "cos": np.cos(x64), "log_abs": _sign(x64) * np.log1p(np.abs(x64))}
    for name, want in refs.items():
        got = getattr(OP_1_numba, name)(x)
        assert got.dtype == np.float32
        assert _ulps_from(got, want).max() <= 1, name
        zeros = x == 0
        assert np.array_equal(np.signbit(got[zeros]), np.signbit(want[zeros].astype(np.float32))), name
    # the blends and log_ret take the same transforms, with an array or a number beside
    y = rng.permutation(x)
    y64 = y.astype(np.float64)
    both = Pairix_numba.gapsc_v(x, y, 0.25)
    want = np.abs(np.float32(0.25) * np.sin(x).astype(np.float64) - np.float32(0.75) * np.cos(y).astype(np.float64))
    # each float32 step rounds once: a few float32 epsilons of the terms' magnitude
    eps = float(np.finfo(np.float32).eps)
    terms = 0.25 * np.abs(np.sin(x64)) + 0.75 * np.abs(np.cos(y64))
    assert np.nanmax(np.abs(both - np.abs(0.25 * np.sin(x64) - 0.75 * np.cos(y64))) / terms) < 4 * eps
    assert np.array_equal(np.isnan(both), np.isnan(want))
    fixed = Pairix_numba.logmean_v(x, 2.0, 0.5)
    left = 0.5 * (_sign(x64) * np.log1p(np.abs(x64)))
    want = left + 0.5 * np.log1p(2.0)
    assert np.nanmax(np.abs(fixed - want) / (np.abs(left) + 0.5 * np.log1p(2.0))) < 4 * eps
    assert np.array_equal(np.isnan(fixed), np.isnan(want))
    ret = Pairix_numba.log_ret(x, y)
    q = (y / x).astype(np.float32).astype(np.float64) - 1.0  # the quotient is formed in float32
    want = _sign(q) * np.log1p(np.abs(q))
    finite = np.isfinite(want)
    assert _ulps_from(ret[finite], want[finite]).max() <= 1
    assert np.array_equal(np.isnan(ret), np.isnan(want))


# ---- the errors of a definition, the same in every family ----

def _errors_dm():
    import kestrova as ks
    dm = ks.Tabulon(pl.DataFrame({
        "g": [1, 1, 1, 2, 2, 2], "t": [1, 2, 3, 1, 2, 3], "v": np.arange(6.0), "s": list("abcdef"),
        "d": pl.date_range(pl.date(2020, 1, 1), pl.date(2020, 1, 6), eager=True)}))
    dm.set_mask(np.ones(6, bool), "train")
    dm.set_mask(np.zeros(6, bool), "test")
    dm.set_by_df(pl.DataFrame({"g": [1, 1, 2], "w": [1.0, 2.0, 3.0]}), df_name="R")  # key 1 twice
    return dm


# definition, what the message says after the definition (a regular expression)
ARITY = [
    ("abs()", r"abs takes 1 argument \(x\), 0 given"),
    ("abs(v, v)", r"abs takes 1 argument \(x\), 2 given"),
    ("fillna_v(v)", r"fillna_v takes 2 arguments \(x, v\), 1 given"),
    ("numba_abs()", r"numba_abs takes 1 or more arguments .*, 0 given"),
    ("add(v, v, v, v)", r"add takes 2 arguments \(x0, x1\), 4 given"),
    ("amean_v(v)", r"amean_v takes 2 or 3 arguments \(x0, x1, \[v\]\), 1 given"),
    ("mean3(v, v)", r"mean3 takes 3 arguments \(x0, x1, x2\), 2 given"),
    ("mean_m()", r"mean_m takes 1 or more arguments \(columns\), 0 given"),
    ("year()", r"year takes 1 or more arguments .*, 0 given"),
    ("days_diff(d)", r"days_diff takes 2 or more arguments .*, 1 given"),
    ("substr(s, 1)", r"substr takes 3 arguments .*, 2 given"),
    ("x()", r"x takes 1 or more arguments .*, 0 given"),
    ("roll(mean, g, v)", r"roll takes 4 or more arguments \(statistic, key, value column\(s\), time column, "
                         r"window\), 3 given"),
    ("roll(mean, g, v, t, 3, 4, 5)", r"roll\(mean\) takes 5 arguments .*, 7 given"),
    ("roll(corr, g, v, t, 2)", r"roll\(corr\) takes 2 value columns, 1 given"),
    ("agg(mean, g)", r"agg takes 3 or more arguments .*, 2 given"),
    ("agg(count, g, v, v, v)", r"agg\(count\) takes 3 arguments .*, 5 given"),
    ("gp(mean, g, v, v, v, v)", r"gp takes 3 to 5 arguments .*, 6 given"),
    ("gp(mean, g, v, v)", r"gp\(mean\) takes 1 value column, 2 given"),
    ("zscore_agg(v)", r"zscore_agg takes 2 or more arguments .*, 1 given"),
    ("merge(R, g)", r"merge takes 4 arguments \(right-hand frame, left key, right key, column\), 2 given"),
    ("merge_roll(mean, T0, g, g, t, t, v)", r"merge_roll takes 8 to 10 arguments .*, 7 given"),
]


@pytest.mark.parametrize("definition, says", ARITY, ids=[d for d, _ in ARITY])
def test_every_family_gives_one_arity_error(definition, says):
    from kestrova.core.op._errors import ArgumentCountError
    dm = _errors_dm()
    columns = dm.df_dict["T0"].columns
    with pytest.raises(ArgumentCountError) as e:
        dm.fe_go([definition], verbose=0)
    assert re.fullmatch(re.escape(definition) + ": " + says, str(e.value)), str(e.value)
    # the types such definitions raised before stay caught
    assert isinstance(e.value, TypeError) and isinstance(e.value, ValueError) and isinstance(e.value, IndexError)
    assert dm.df_dict["T0"].columns == columns


def test_an_operator_replaced_on_its_family_is_counted_afresh(monkeypatch):
    """Counts read off an operator's function belong to that function: once a stand-in
    taking any number of arguments is gone again, the family's own is counted."""
    from kestrova.core.op import Evalon as ev_module
    from kestrova.core.op._errors import ArgumentCountError
    dm = _errors_dm()
    dm.fe_go(["abs(v)"], verbose=0)  # the family's own counted first
    with monkeypatch.context() as m:
        m.setattr(ev_module.OP_1, "abs", lambda *a: np.zeros(len(a[0]), np.float32))
        dm.fe_go(["abs(v, v)"], verbose=0)
    with pytest.raises(ArgumentCountError, match=re.escape("abs(v, v): abs takes 1 argument (x), 2 given")):
        dm.fe_go(["abs(v, v)"], verbose=0, again=True)


_NO_COLUMN = "'nosuch' is no column of the frame 'T0'"
# definition, exception type, what the message says after the definition
MISTAKES = [
    ("abs(nosuch)", KeyError, _NO_COLUMN),
    ("add(v, nosuch)", KeyError, _NO_COLUMN),
    ("mean3(v, v, nosuch)", KeyError, _NO_COLUMN),
    ("mean_m(v, nosuch)", KeyError, _NO_COLUMN),
    ("numba_abs(nosuch)", KeyError, _NO_COLUMN),
    ("year(nosuch)", KeyError, _NO_COLUMN),
    ("substr(nosuch, 0, 1)", KeyError, _NO_COLUMN),
    ("x(g, nosuch)", KeyError, _NO_COLUMN),
    ("agg(mean, g, nosuch)", KeyError, _NO_COLUMN),
    ("agg(mean, nosuch, v)", KeyError, _NO_COLUMN),
    ("roll(mean, g, nosuch, t, 2)", KeyError, _NO_COLUMN),
    ("roll(mean, g, v, nosuch, 2)", KeyError, _NO_COLUMN),
    ("gp(mean, g, nosuch)", KeyError, _NO_COLUMN),
    ("merge_roll(mean, T0, g, g, t, t, nosuch, 2)", KeyError, _NO_COLUMN),
    ("merge_roll(mean, T0, nosuch, g, t, t, v, 2)", KeyError, _NO_COLUMN),
    ("merge_roll(mean, T0, g, nosuch, t, t, v, 2)", KeyError, _NO_COLUMN),
    ("merge_roll(mean, T0, g, g, nosuch, t, v, 2)", KeyError, _NO_COLUMN),
    ("merge_roll(mean, T0, g, g, t, nosuch, v, 2)", KeyError, _NO_COLUMN),
    ("merge_roll(mean, g, t, nosuch, v, 2, 0, 0)", KeyError, _NO_COLUMN),
    ("merge(R, g, g, nosuch)", KeyError, "'nosuch' is no column of the frame 'R'"),
    ("merge_roll(mean, NOFRAME, g, g, t, t, v, 2)", KeyError, "'NOFRAME' is no frame of the container"),
    ("agg(mean, g, v, mask=nosuch)", KeyError, "unknown mask 'nosuch': the stored masks are 'test', 'train'"),
    ("merge(R, g, g, w)", pl.exceptions.ShapeError, "the right-hand key 'g' of the frame 'R' holds the key 1 more "
                                                     "than once"),
    ("merge_roll(zscore, T0, g, g, t, t, v, 2)", ValueError, "merge_roll has no statistic 'zscore': it serves "
                                                             "mean, std, var, min, max, sum, count, nonan, nan, "
                                                             "median, skew, kurt"),
    ("agg(nosuch, g, v)", ValueError, "agg has no statistic 'nosuch': it serves mean, std, .*, beta"),
]


@pytest.mark.parametrize("definition, error, says", MISTAKES, ids=[d for d, _, _ in MISTAKES])
def test_every_family_names_what_is_wrong(definition, error, says):
    dm = _errors_dm()
    columns = dm.df_dict["T0"].columns
    with pytest.raises(error) as e:
        dm.fe_go([definition], verbose=0)
    message = e.value.args[0] if isinstance(e.value, KeyError) else str(e.value)
    assert re.match(re.escape(definition) + ": " + says, message), message
    assert dm.df_dict["T0"].columns == columns


def test_the_statistics_merge_roll_names_are_the_ones_it_serves():
    from kestrova.core.op import _stats
    dm = _errors_dm()
    with pytest.raises(ValueError) as e:
        dm.fe_go(["merge_roll(rank, T0, g, g, t, t, v, 2)"], verbose=0)
    served = str(e.value).split("it serves ")[1].split(", ")
    assert served == list(_stats.names("merge_roll"))
    for stat in served:
        dm.fe_go(["merge_roll(%s, T0, g, g, t, t, v, 2)" % stat], verbose=0)


def test_a_mask_of_the_wrong_length_in_get_mask_mask():
    dm = _errors_dm()
    dm.set_mask(np.ones(4, bool), "short")
    for a, b in (("train", "short"), ("short", "train")):
        with pytest.raises(ValueError, match="mask 'short' has 4 entries but the frame 'T0' it is used on has 6 rows"):
            dm.get_mask_mask(a, b)
    with pytest.raises(KeyError, match="unknown mask 'nosuch': the stored masks are 'short', 'test', 'train'"):
        dm.get_mask_mask("nosuch", "train")
    np.testing.assert_array_equal(dm.get_mask_mask("train", "test"), np.zeros(6, bool))
