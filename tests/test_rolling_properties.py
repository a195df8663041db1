"""Property tests of roll and merge_roll on random frames of every column type (integers
of each width, unsigned, bool, float32/64 with NaN, infinities, signed zeros and values
too large to square), random masks, windows and time columns (integers beyond 2^53,
floats with NaN, datetimes with nulls), against a float64 numpy reference written here."""
from fractions import Fraction

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings, strategies as st

from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master

ONE_COLUMN = ["mean", "std", "var", "min", "max", "sum", "count", "nonan", "nan",
              "median", "skew", "kurt", "zscore", "rank"]
TWO_COLUMNS = ["corr", "cov", "beta"]
COUNTS = ("count", "nonan", "nan")
VALUE_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool",
               "float32", "float64"]
TIME_TYPES = ["int64", "big_int64", "float64", "datetime"]
EXAMPLES = settings(max_examples=40, deadline=None, derandomize=True)


def values(rng, n, dtype):
    if dtype == "bool":
        return rng.random(n) < .5
    if dtype.startswith(("int", "uint")):
        info = np.iinfo(dtype)
        wide = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        small = rng.integers(max(info.min, -5), 6, n).astype(dtype)
        return np.where(rng.random(n) < .7, small, wide)
    x = rng.normal(0, 10, n).round(rng.integers(0, 3))  # rounding makes ties and constant runs
    pick = rng.random(n)
    x[pick < .1] = np.nan
    x[(pick >= .1) & (pick < .14)] = np.inf
    x[(pick >= .14) & (pick < .17)] = -np.inf
    x[(pick >= .17) & (pick < .22)] = -0.0
    if dtype == "float64":  # finite values whose squares overflow
        x[(pick >= .22) & (pick < .26)] = 1e200 * rng.uniform(1, 2, ((pick >= .22) & (pick < .26)).sum())
    return x.astype(dtype)


def times(rng, n, kind):
    """(polars Series, exact times as Python ints or floats, None where missing)."""
    base = {"big_int64": 2**60 + 3, "datetime": 1_700_000_000_000_000_000}.get(kind, 0)
    steps = rng.integers(0, 12, n)
    exact = [base + int(s) for s in steps]
    missing = rng.random(n) < .08
    exact = [None if m else v for v, m in zip(exact, missing)]
    if kind == "float64":
        exact = [None if v is None else v / 2 for v in exact]
        return pl.Series("t", [np.nan if v is None else v for v in exact], dtype=pl.Float64), exact
    dtype = pl.Datetime("ns") if kind == "datetime" else pl.Int64
    return pl.Series("t", exact, dtype=pl.Int64).cast(dtype), exact


def central(v, p):
    return np.mean((v - np.mean(v)) ** p)


def unit(v):
    """A power of two that brings v's largest finite value near 1 (1 without one): the
    powers of scaled values neither overflow nor underflow."""
    finite = np.abs(v[np.isfinite(v) & (v != 0)])
    return 1.0 if len(finite) == 0 else np.ldexp(1.0, -int(np.frexp(finite.max())[1]))


def reference(stat, xs, ys, own, own_in, has_time):
    """One statistic of the window values xs (NaN included), as numpy gives it."""
    with np.errstate(all="ignore"):
        if stat == "count":
            return len(xs)
        v = xs[~np.isnan(xs)]
        if stat == "nonan":
            return len(v)
        if stat == "nan":
            return len(xs) - len(v)
        if stat in TWO_COLUMNS:
            both = ~np.isnan(xs) & ~np.isnan(ys)
            a, b = xs[both], ys[both]
            if len(a) < 2:
                return np.nan
            ua, ub = unit(a), unit(b)  # the sums of the scaled values, scaled back
            a, b = a * ua, b * ub
            cov = np.sum((a - a.mean()) * (b - b.mean())) / (len(a) - 1)
            va, vb = np.var(a, ddof=1), np.var(b, ddof=1)
            if stat == "cov":
                return cov / ua / ub
            if stat == "beta":
                return cov / va * (ua / ub) if va > 0 else np.nan
            return cov / np.sqrt(va * vb) if va > 0 and vb > 0 else np.nan
        if stat in ("zscore", "rank") and (not has_time or np.isnan(own)):
            return np.nan
        if len(v) == 0:
            return np.nan
        if stat == "mean":
            return np.mean(v)
        if stat == "sum":
            return np.sum(v)
        if stat == "min":
            return np.min(v)
        if stat == "max":
            return np.max(v)
        if stat == "median":
            return np.median(v)
        u = unit(v)  # the moments of the scaled values, scaled back
        if stat in ("var", "std", "zscore"):
            var = np.var(v * u, ddof=1) if len(v) > 1 else np.nan
            if stat == "var":
                return var / u / u
            if stat == "std":
                return np.sqrt(var) / u
            return np.nan if np.isnan(var) else (0.0 if var == 0 else (own * u - np.mean(v * u)) / np.sqrt(var))
        if stat == "rank":
            vals = v if own_in else np.append(v, own)
            below, equal = np.sum(vals < own), np.sum(vals == own)
            return (below + (equal + 1) / 2) / len(vals)
        n = len(v)
        v = v * u
        m2 = central(v, 2)
        if stat == "skew":
            if n < 3:
                return np.nan
            return 0.0 if m2 == 0 else np.sqrt(n * (n - 1)) / (n - 2) * central(v, 3) / m2 ** 1.5
        if n < 4:
            return np.nan
        if m2 == 0:
            return 0.0
        return ((n * n - 1) * central(v, 4) / m2 ** 2 - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3))


def in_window(tj, ti, k, shift_t=0):
    """tj in (ti - shift_t - k, ti - shift_t]: exactly for integer times, in float64 for
    float times."""
    if tj is None or ti is None:
        return False
    if isinstance(ti, int):
        anchor = Fraction(ti) - Fraction(shift_t)
        return anchor - Fraction(k) < tj <= anchor
    return (ti - shift_t) - k < tj <= ti - shift_t


def slack(stat, xs, ys):
    """The rounding that float64 sums over a window cannot avoid: an absolute allowance
    (inf where the statistic is a ratio of differences lost to rounding)."""
    with np.errstate(all="ignore"):
        parts = [xs] if ys is None or stat not in TWO_COLUMNS else [xs, ys]
        plain = [v[np.abs(v) <= 1e150] for v in parts]  # larger values are checked exactly
        scale = [np.max(np.abs(v), initial=0.0) for v in plain]
        spread = [np.var(v) if len(v) > 1 else 0.0 for v in plain]
    eps = 1e-13 * max(1, len(xs))
    if stat in ("mean", "sum", "median"):
        return eps * scale[0] * max(1, len(xs))
    if stat in ("var", "std", "cov"):
        return np.sqrt(eps) * scale[0] * scale[-1] if stat == "std" else eps * scale[0] * scale[-1]
    if stat in ("corr", "beta") and min(spread) > 0:
        # the rounding of the cross sums, over the spread they are divided by
        return eps * scale[0] * scale[-1] / (spread[0] if stat == "beta" else np.sqrt(spread[0] * spread[-1]))
    if stat in ("zscore", "skew", "kurt", "corr", "beta"):
        ill = any(sd < 1e-8 * sc * sc for sd, sc in zip(spread, scale) if sc > 0)
        return np.inf if ill else 0.0
    return 0.0


def assert_close(got, want, stat, context, allow=0.0):
    want = np.asarray(want, np.float64)
    if stat in COUNTS:
        assert got.dtype == np.int32, context
        np.testing.assert_array_equal(got, want, err_msg=context)
        return
    with np.errstate(over="ignore"):
        want32 = want.astype(np.float32)
    tol = 5e-3 if stat in ("skew", "kurt") else 1e-4
    # Both infinite of one sign, or both NaN, or close.
    same = (np.isnan(got) & np.isnan(want32)) | (got == want32)
    with np.errstate(invalid="ignore"):
        close = np.abs(got.astype(np.float64) - want32) <= tol * (1 + np.abs(want32)) + allow
    bad = ~(same | close | np.isinf(allow))
    assert not bad.any(), "%s: rows %s got %s want %s" % (context, np.flatnonzero(bad)[:5], got[bad][:5],
                                                            want[bad][:5])


frames = st.fixed_dictionaries(dict(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(0, 40),
    n_groups=st.integers(1, 4),
    x_type=st.sampled_from(VALUE_TYPES),
    y_type=st.sampled_from(VALUE_TYPES),
    t_kind=st.sampled_from(TIME_TYPES),
    k=st.sampled_from([0, 1, 2, 3.5, 6, 1e12, -1]),
    masked=st.booleans(),
))


@pytest.mark.parametrize("stat", ONE_COLUMN + TWO_COLUMNS)
@EXAMPLES
@given(frame=frames)
def test_roll_matches_numpy(stat, frame):
    rng = np.random.default_rng(frame["seed"])
    n = frame["n"]
    g = rng.integers(0, frame["n_groups"], n)
    x = values(rng, n, frame["x_type"])
    y = values(rng, n, frame["y_type"])
    t, exact = times(rng, n, frame["t_kind"])
    mask = rng.random(n) < .75 if frame["masked"] else None
    cols = ["x", "y"] if stat in TWO_COLUMNS else ["x"]
    df = pl.DataFrame([pl.Series("g", g), pl.Series("x", x), pl.Series("y", y), t])
    k = frame["k"]
    got = Cohortix_master(df, ["g"], cols, "roll_" + stat, "t", k, {}, {}, "T0.g", {}, mask)
    xf, yf = x.astype(np.float64), y.astype(np.float64)
    take = np.ones(n, bool) if mask is None else mask
    want, allow = [], []
    for i in range(n):
        inside = np.array([g[j] == g[i] and take[j] and in_window(exact[j], exact[i], k) for j in range(n)], bool)
        xs, ys = np.where(take, xf, np.nan)[inside], yf[inside]
        want.append(reference(stat, xs, ys, xf[i], take[i], exact[i] is not None))
        allow.append(slack(stat, np.append(xs, xf[i]) if stat == "zscore" else xs, ys))
    assert got.shape == (n,)
    assert_close(got, want, stat, "roll %s %s" % (stat, frame), np.array(allow))


@pytest.mark.parametrize("stat", ["mean", "std", "var", "min", "max", "sum", "count", "nonan", "nan",
                                  "median", "skew", "kurt"])
@EXAMPLES
@given(frame=frames, shift_t=st.sampled_from([0, 1, -2, 2.5]), shift_k=st.integers(0, 3),
       n_right=st.integers(0, 40))
def test_merge_roll_matches_numpy(stat, frame, shift_t, shift_k, n_right):
    rng = np.random.default_rng(frame["seed"])
    n = frame["n"]
    g_L, g_R = rng.integers(0, frame["n_groups"], n), rng.integers(0, frame["n_groups"] + 1, n_right)
    x_R = values(rng, n_right, frame["x_type"])
    t_L, exact_L = times(rng, n, frame["t_kind"])
    t_R, exact_R = times(rng, n_right, frame["t_kind"])
    df_L = pl.DataFrame([pl.Series("g", g_L), t_L])
    df_R = pl.DataFrame([pl.Series("g", g_R), t_R, pl.Series("v", x_R)])
    k = frame["k"]
    got = OP_merge_master(df_L, ["g"], "t", df_R, ["g"], "t", "v", "merge_roll_" + stat, k, {}, {}, {},
                          "L.g", "R.g", shift_t, shift_k)
    xf = x_R.astype(np.float64)
    # Right rows in time order, ties by row, so that "the newest shift_k" is well defined.
    by_time = sorted((j for j in range(n_right) if exact_R[j] is not None), key=lambda j: (exact_R[j], j))
    want, allow = [], []
    for i in range(n):
        rows = [j for j in by_time if g_R[j] == g_L[i] and in_window(exact_R[j], exact_L[i], k, shift_t)]
        rows = rows[:max(0, len(rows) - shift_k)]
        want.append(reference(stat, xf[rows], None, np.nan, True, True))
        allow.append(slack(stat, xf[rows], None))
    assert got.shape == (n,)
    assert_close(got, want, stat, "merge_roll %s shift_t=%s shift_k=%s %s" % (stat, shift_t, shift_k, frame),
                 np.array(allow))


def test_one_infinity_leaves_later_windows_exact():
    # The window holding the infinity gives what numpy gives; the windows after it are exact.
    x = np.array([1.0, 2, np.inf, 3, 4, 5, 6, -np.inf, np.inf, 7, 8, 9.5, 10, 1e200, 11, 12, 13.5, 14])
    df = pl.DataFrame({"g": np.zeros(len(x), np.int32), "t": np.arange(len(x)), "x": x})
    for stat in ("mean", "sum", "std", "var", "zscore", "skew", "kurt"):
        got = Cohortix_master(df, ["g"], ["x"], "roll_" + stat, "t", 4, {}, {}, "T0.g", {}, None)
        want = [reference(stat, x[max(0, i - 3):i + 1], None, x[i], True, True) for i in range(len(x))]
        assert_close(got, want, stat, stat)
        assert np.isfinite(got[[6, 12, 17]]).all(), stat


def test_nanosecond_times_are_compared_exactly():
    # Times one nanosecond apart beyond 2^53: every row is alone in a window of 1 ns.
    t = pl.Series("t", [2**62 + i for i in range(6)], dtype=pl.Int64).cast(pl.Datetime("ns"))
    df = pl.DataFrame([pl.Series("g", [0] * 6), t, pl.Series("x", [1.0, 2, 3, 4, 5, 6])])
    got = Cohortix_master(df, ["g"], ["x"], "roll_sum", "t", 1, {}, {}, "T0.g", {}, None)
    np.testing.assert_array_equal(got, [1, 2, 3, 4, 5, 6])
    got = Cohortix_master(df, ["g"], ["x"], "roll_count", "t", 2, {}, {}, "T0.g", {}, None)
    np.testing.assert_array_equal(got, [1, 2, 2, 2, 2, 2])
    assert got.dtype == np.int32
