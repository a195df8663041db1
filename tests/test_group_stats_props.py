"""agg and gp statistics on random frames of every value type (ints of every width,
unsigned, bool, float32/64 with NaN, infinities, -0.0, huge values, nulls), random keys
and masks, against a float64 numpy reference written here."""
import math

import numpy as np
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master

ONE_COLUMN = ["mean", "std", "var", "min", "max", "sum", "count", "nonan", "nan", "median", "skew", "kurt"]
PER_ROW = ["zscore", "rank"]
TWO_COLUMNS = ["corr", "cov", "beta"]
COUNTS = ("count", "nonan", "nan")

# Value pools: distinct values differ well above rounding, so that sums taken in another
# order never change a spread; huge values sit far above 1e154.
POOLS = {
    "int8": [-128, 127, 0, 1, -5, 100],
    "int16": [-32768, 32767, 0, 3, -7, 1000],
    "int32": [-2**31, 2**31 - 1, 0, 2, -9, 123456],
    "int64": [-2**63, 2**63 - 1, 0, 1, -5, 12345],
    "uint8": [0, 255, 1, 17],
    "uint16": [0, 65535, 2, 300],
    "uint32": [0, 2**32 - 1, 5, 70000],
    "uint64": [0, 2**64 - 1, 3, 2**40],
    "bool": [True, False],
    "float32": [0.0, -0.0, 1.0, -2.5, 3.0, 1e6, -7e5, 3e38, -1e38, math.inf, -math.inf, math.nan],
    "float64": [0.0, -0.0, 1.0, -2.5, 3.0, 1e6, -7e5, 1e300, -2e299, 5e200, math.inf, -math.inf, math.nan],
}


@st.composite
def frames(draw):
    n = draw(st.integers(0, 40))
    dtypes = draw(st.lists(st.sampled_from(sorted(POOLS)), min_size=2, max_size=2))
    cols = {}
    for name, dtype in zip(("x", "y"), dtypes):
        values = draw(st.lists(st.sampled_from(POOLS[dtype]), min_size=n, max_size=n))
        nulls = draw(st.lists(st.booleans(), min_size=n, max_size=n)) if draw(st.booleans()) else [False] * n
        cols[name] = pl.Series(name, [None if z else v for v, z in zip(values, nulls)],
                               dtype=getattr(pl, dtype.capitalize().replace("Uint", "UInt").replace("Bool", "Boolean")))
    layout = draw(st.sampled_from(["few", "runs", "one_row_each"]))
    if layout == "few":
        keys = draw(st.lists(st.integers(-3, 4), min_size=n, max_size=n))
    elif layout == "runs":  # each group's rows side by side, the groups in any key order
        labels = draw(st.permutations(range(-3, 5)))
        keys = [labels[i] for i in sorted(draw(st.lists(st.integers(0, 7), min_size=n, max_size=n)))]
    else:
        keys = list(draw(st.permutations(range(n))))
    mask = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool) if draw(st.booleans()) else None
    return pl.DataFrame({"k": pl.Series(keys, dtype=pl.Int32), **cols}), mask


def _values(s):
    """A value column as float64 numpy, nulls as NaN."""
    return s.cast(pl.Float64).fill_null(math.nan).to_numpy().astype(np.float64)


def _scale(v):
    """Power of two bringing the largest magnitude near 1 where squares would overflow."""
    top = np.max(np.abs(v)) if len(v) else 0.0
    return 2.0 ** math.floor(math.log2(top)) if np.isfinite(top) and top > 2.0 ** 500 else 1.0


def _moments(v):
    """(n, scale, centred values / scale) of the valid values; NaN deviations stay."""
    s = _scale(v)
    w = v / s
    with np.errstate(invalid="ignore", over="ignore"):
        return len(v), s, w - (v.sum() / len(v)) / s if len(v) else w


def ref_one(stat, v, rows):
    """Statistic of one group: v its valid (masked, not NaN) values, rows its masked rows."""
    if stat == "count":
        return rows
    if stat == "nonan":
        return len(v)
    if stat == "nan":
        return rows - len(v)
    if len(v) == 0:
        return math.nan
    with np.errstate(invalid="ignore", over="ignore"):
        if stat == "sum":
            return v.sum()
        if stat == "mean":
            return v.sum() / len(v)
        if stat in ("min", "max", "median"):
            return getattr(np, stat)(v)
        n, s, d = _moments(v)
        finite_constant = np.all(v == v[0]) and np.isfinite(v[0])
        need = {"std": 2, "var": 2, "skew": 3, "kurt": 4}[stat]
        if n < need:
            return math.nan
        if not np.all(np.isfinite(v)):
            return math.nan            # numpy: an infinity makes every deviation sum NaN
        if finite_constant:
            return 0.0
        m2, m3, m4 = (d ** 2).sum(), (d ** 3).sum(), (d ** 4).sum()
        if stat == "var":
            return m2 / (n - 1) * s * s
        if stat == "std":
            return math.sqrt(m2 / (n - 1)) * s
        if stat == "skew":
            return n * math.sqrt(n - 1) / (n - 2) * m3 / m2 ** 1.5
        return n * (n + 1) * (n - 1) * m4 / ((n - 2) * (n - 3) * m2 * m2) - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3))


def ref_pair(stat, x, y):
    both = ~np.isnan(x) & ~np.isnan(y)
    x, y = x[both], y[both]
    if len(x) < 2 or not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))):
        return math.nan
    x_flat, y_flat = np.all(x == x[0]), np.all(y == y[0])
    _, sx, dx = _moments(x)
    _, sy, dy = _moments(y)
    sxy, sxx, syy = (dx * dy).sum(), (dx * dx).sum(), (dy * dy).sum()
    if stat == "cov":
        with np.errstate(over="ignore"):  # a covariance beyond float64 is inf
            return 0.0 if x_flat or y_flat else np.float64(sxy) / (len(x) - 1) * sx * sy
    if stat == "beta":
        return math.nan if x_flat else 0.0 if y_flat else sxy / sxx * (sy / sx)
    return math.nan if x_flat or y_flat else max(-1.0, min(1.0, sxy / math.sqrt(sxx * syy)))


def reference(df, mask, stat):
    """(group keys ascending, one value per group, one value per row) for the statistic."""
    keys = df["k"].to_numpy()
    inside = np.ones(len(keys), bool) if mask is None else mask
    x, y = _values(df["x"]), _values(df["y"])
    groups = np.unique(keys)
    per_group = []
    for g in groups:
        rows = (keys == g) & inside
        if stat in TWO_COLUMNS:
            per_group.append(ref_pair(stat, x[rows], y[rows]))
        elif stat in ONE_COLUMN:
            v = x[rows]
            per_group.append(ref_one(stat, v[~np.isnan(v)], int(rows.sum())))
    code = np.searchsorted(groups, keys)
    if stat in PER_ROW:
        per_row = np.full(len(keys), math.nan)
        for g in groups:
            v = x[(keys == g) & inside]
            v = v[~np.isnan(v)]
            for i in np.flatnonzero(keys == g):
                xi = x[i]
                if stat == "zscore":
                    if len(v) == 0 or np.isnan(xi):
                        continue
                    std = ref_one("std", v, len(v))
                    if std == 0:
                        per_row[i] = 0.0
                    else:
                        with np.errstate(invalid="ignore", over="ignore"):
                            _, s, _ = _moments(v)
                            per_row[i] = ((xi - v.sum() / len(v)) / s) / (std / s)
                else:
                    if len(v) == 0 or np.isnan(xi):
                        continue
                    below, ties = np.sum(v < xi), np.sum(v == xi)
                    if inside[i]:   # its own value is among the ties
                        per_row[i] = (below + (ties + 1) / 2) / len(v)
                    else:           # ranked as if added to the group's values
                        per_row[i] = (below + (ties + 2) / 2) / (len(v) + 1)
        return groups, None, per_row
    per_group = np.array(per_group, dtype=np.float64)
    return groups, per_group, per_group[code] if len(keys) else per_group


def _close(got, want, what, atol=1e-5):
    want = np.asarray(want, dtype=np.float64)
    if got.dtype == np.int32:
        np.testing.assert_array_equal(got, want.astype(np.int64), err_msg=what)
        return
    with np.errstate(over="ignore"):
        want32 = want.astype(np.float32)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want32), err_msg=what)
    np.testing.assert_array_equal(np.isinf(got), np.isinf(want32), err_msg=what)
    np.testing.assert_array_equal(got[np.isinf(got)], want32[np.isinf(want32)], err_msg=what)
    fin = np.isfinite(want32)
    np.testing.assert_allclose(got[fin], want32[fin], rtol=2e-5, atol=atol, err_msg=what)


def _rounding(df, cols, stat=None):
    """The absolute error any float64 sum of these columns may carry: values near the
    ends of int64 lose their low bits on the way to float64, so sums that cancel (a
    group's mean of -2**63 and 2**63 - 1) are only known to that much. A covariance sums
    products of the two columns' deviations, so it is only known to the products' scale."""
    tops = []
    for c in cols:
        v = df[c].cast(pl.Float64).to_numpy()
        v = np.abs(v[np.isfinite(v)])
        tops.append(float(v.max()) if len(v) else 0.0)
    top = max(max(tops), tops[0] * tops[1] if stat == "cov" else 0.0)
    return max(1e-5, 4 * max(df.height, 1) * top * 2.0 ** -52)


def _run(df, op, cols, mask):
    a_keys = {}
    out = Cohortix_master(df, ["k"], cols, op, None, None, {}, {}, "T0.k", a_keys, mask)
    return out, a_keys


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(frames())
def test_agg_and_gp_match_the_reference_on_every_value_type(case):
    df, mask = case
    for stat in ONE_COLUMN + TWO_COLUMNS + PER_ROW:
        cols = ["x", "y"] if stat in TWO_COLUMNS else ["x"]
        groups, per_group, per_row = reference(df, mask, stat)
        agg, _ = _run(df, "agg_" + stat, cols, mask)
        assert agg.dtype == (np.int32 if stat in COUNTS else np.float32)
        atol = _rounding(df, cols, stat)
        _close(agg, per_row, "agg_" + stat, atol)
        if stat in PER_ROW:
            if stat == "rank":
                assert not np.any(agg > 1), "a rank above 1"
            continue
        gp, a_keys = _run(df, "gp_" + stat, cols, mask)
        np.testing.assert_array_equal(a_keys["T0.k"]["k"], groups)
        _close(gp, per_group, "gp_" + stat, atol)


@pytest.mark.parametrize("values, std", [
    ([1.0, math.inf], math.nan),
    ([math.inf, math.inf], math.nan),
    ([-math.inf, math.inf, 2.0], math.nan),
    ([1e200, 3e200], math.inf),          # the spread itself is beyond float32
    ([4e300, 2e300, 3e300], 1e300),      # float64 result 1e300: float32 inf, not NaN
])
def test_std_of_infinite_and_huge_groups(values, std):
    df = pl.DataFrame({"k": [1] * len(values) + [2, 2], "x": values + [1.0, 3.0]})
    got, _ = _run(df, "gp_std", ["x"], None)
    want = np.float32(std) if np.isfinite(std) and abs(std) < 3e38 else np.float32(np.inf if std == std else np.nan)
    np.testing.assert_array_equal(got, np.array([want, np.sqrt(2)], dtype=np.float32))
    # scale-free statistics of huge values stay finite and exact
    huge = pl.DataFrame({"k": [1, 1, 1, 1], "x": [1e300, 2e300, 4e300, 8e300]})
    small = pl.DataFrame({"k": [1, 1, 1, 1], "x": [1.0, 2.0, 4.0, 8.0]})
    for stat in ("skew", "kurt"):
        np.testing.assert_allclose(_run(huge, "gp_" + stat, ["x"], None)[0], _run(small, "gp_" + stat, ["x"], None)[0],
                                   rtol=1e-6)
    np.testing.assert_allclose(_run(huge, "agg_zscore", ["x"], None)[0], _run(small, "agg_zscore", ["x"], None)[0],
                               rtol=1e-6)


def test_many_groups_stream_alike_on_any_thread_count(rng):
    # 150,000 groups: the per-group states no longer fit a core's cache, so each code
    # range streams over all rows; results must equal numpy and not depend on threads.
    n, g = 600_000, 150_000
    keys = rng.integers(0, g, n).astype(np.int32)
    x = rng.normal(size=n)
    x[rng.random(n) < 0.05] = np.nan
    mask = rng.random(n) < 0.8
    df = pl.DataFrame({"k": keys, "x": x})
    inside = mask & ~np.isnan(x)
    groups, code = np.unique(keys, return_inverse=True)
    cnt = np.bincount(code[inside], minlength=len(groups))
    s = np.bincount(code[inside], x[inside], minlength=len(groups))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = s / cnt
    before = _kernels.get_n_jobs()
    try:
        outs = []
        for n_jobs in (1, 8):
            _kernels.set_n_jobs(n_jobs)
            outs.append([_run(df, op, ["x"], mask)[0] for op in ("gp_mean", "gp_nonan", "agg_mean", "gp_std", "gp_max")])
    finally:
        _kernels.set_n_jobs(before)
    for a, b in zip(*outs):
        np.testing.assert_array_equal(a, b)
    gp_mean, gp_nonan, agg_mean, _, _ = outs[0]
    np.testing.assert_allclose(gp_mean, mean, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(gp_nonan, cnt)
    np.testing.assert_allclose(agg_mean, mean[code], rtol=1e-5, atol=1e-6)


def _panel(rng, sizes, dtype, labels=None):
    """Groups of contiguous rows of the given sizes (keys in shuffled order), x and a y
    that follows it, with NaN, infinities, a flat group and ties."""
    n = int(np.sum(sizes))
    labels = rng.permutation(len(sizes)) if labels is None else labels
    keys = np.repeat(labels, sizes).astype(np.int32)
    x = rng.normal(size=n).round(1) * 3
    y = 0.5 * x + rng.normal(size=n)
    x[rng.random(n) < 0.03] = np.nan
    y[rng.random(n) < 0.03] = np.nan
    x[rng.random(n) < 0.002] = np.inf
    x[rng.random(n) < 0.002] = -0.0
    flat = slice(sizes[0], sizes[0] + sizes[1])    # the second group is flat in x
    x[flat] = 1.5
    return pl.DataFrame({"k": keys, "x": x.astype(dtype), "y": y.astype(dtype)})


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_groups", [300, 17_000])   # the latter: states beyond a core's cache
def test_pair_stats_and_rank_of_groups_lying_together(rng, dtype, n_groups):
    # Each group's rows side by side (a panel grouped by date): groups are walked one by
    # one. Results equal the float64 reference, with and without a mask, on 1 and 8 threads.
    sizes = rng.integers(1, 40 if n_groups > 1000 else 400, n_groups)
    sizes[:2] = (300, 300)
    sizes[2] = 1                                   # a one-row group
    df = _panel(rng, sizes, dtype)
    mask = rng.random(df.height) < 0.9
    ops = [(f + "_" + s, ["x", "y"]) for s in TWO_COLUMNS for f in ("agg", "gp")] + [("agg_rank", ["x"])]
    before = _kernels.get_n_jobs()
    try:
        outs = {}
        for n_jobs in (1, 8):
            _kernels.set_n_jobs(n_jobs)
            outs[n_jobs] = [_run(df, op, cols, m)[0] for op, cols in ops for m in (None, mask)]
    finally:
        _kernels.set_n_jobs(before)
    for a, b in zip(outs[1], outs[8]):
        np.testing.assert_array_equal(a, b)
    # against the reference on some of the groups (a group's values depend on its rows only)
    keys = df["k"].to_numpy()
    some = np.isin(keys, np.append(keys[[0, sizes[0], sizes[0] + sizes[1]]], rng.choice(keys, 30)))
    sub = df.filter(pl.Series(some))
    at = np.searchsorted(np.unique(keys), np.unique(keys[some]))
    got = iter(outs[1])
    for op, _ in ops:
        family, stat = op.split("_")
        for m in (None, mask):
            _, per_group, per_row = reference(sub, None if m is None else m[some], stat)
            out = next(got)
            _close(out[some] if family == "agg" else out[at], per_row if family == "agg" else per_group, op)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_rank_of_large_groups_with_ties_and_signed_zeros(rng, dtype):
    # Groups of hundreds of values from a small pool: many ties, -0.0 beside 0.0,
    # infinities, values that differ in their low bits only; rows outside the mask are
    # ranked as if added to their group.
    pool = np.array([0.0, -0.0, 1.0, 1.0 + 2.0 ** -20, -1.0, 2.5, -2.5, 1e30, -1e30, np.inf, -np.inf, np.nan, 7.0])
    sizes = np.array([600, 257, 255, 1, 900])
    n = int(sizes.sum())
    keys = np.repeat(rng.permutation(len(sizes)), sizes).astype(np.int32)
    x = rng.choice(pool, n).astype(dtype)
    x[sizes[0]:sizes[0] + sizes[1]] = rng.normal(size=sizes[1])  # distinct values
    df = pl.DataFrame({"k": keys, "x": x, "y": x})
    for mask in (None, rng.random(n) < 0.7):
        got, _ = _run(df, "agg_rank", ["x"], mask)
        _, _, want = reference(df, mask, "rank")
        np.testing.assert_array_equal(got, want.astype(np.float32))
        zeros = (x == 0) & ~np.isnan(x) & (np.ones(n, bool) if mask is None else mask)
        for k in np.unique(keys[zeros]):       # -0.0 and 0.0 tie
            assert len(np.unique(got[zeros & (keys == k)])) == 1


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_statistic_alike_whichever_way_its_groups_are_given(rng, dtype):
    # One-row groups have a path of their own, groups given as runs of rows another: each
    # must finish every statistic of the registry as the general path does on the same
    # groups (NaN in the same places, the same numbers otherwise).
    from kestrova.core.op import _stats
    n = 4000
    pool = np.array([0.0, -0.0, 1.5, -2.0, 3.0, 1e30, -1e30, np.inf, -np.inf, np.nan], dtype)
    x = np.where(rng.random(n) < 0.3, rng.choice(pool, n), rng.normal(size=n)).astype(dtype)
    y = np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)).astype(dtype)
    mask = (rng.random(n) < 0.8).astype(np.uint8)
    rows = np.arange(n, dtype=np.int32)
    sizes = rng.integers(1, 30, n)
    codes = np.repeat(np.arange(n, dtype=np.int32), sizes)[:n]
    offsets = np.r_[0, np.cumsum(np.bincount(codes))].astype(np.int64)
    for s in _stats.STATISTICS:
        yy = y if s.arity == 2 else None
        for per_row in [f for f in (True, False) if getattr(s, "agg" if f else "gp")]:
            for m in (None, mask):
                def run(c, order, off, **kw):
                    return _kernels.group_stat(s.name, x, yy, c, order, off, m, per_row, **kw)
                what = f"{s.name} per_row={per_row} mask={m is not None}"
                one = np.arange(n + 1, dtype=np.int64)
                np.testing.assert_array_equal(run(rows, rows, one, one_row_each=True), run(rows, rows, one),
                                              err_msg=what)
                np.testing.assert_array_equal(run(None, None, offsets, starts=offsets[:-1].copy()),
                                              run(codes, rows, offsets), err_msg=what)


# ---- magnitudes across the float64 range, against exact sums ------------------------------

from fractions import Fraction  # noqa: E402

import kestrova as ks  # noqa: E402

MOMENTS = ["mean", "sum", "std", "var", "skew", "kurt"]
SCALE_FREE = ("corr", "zscore", "skew", "kurt")
NaN32 = 0x7FC00000


def _fraction_to_float(q):
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def _signed_sqrt(sign, square):
    """sqrt(square) with the sign of sign, square an exact Fraction."""
    return math.copysign(math.sqrt(_fraction_to_float(square)), 1 if sign > 0 else -1) if sign else 0.0


def exact_one(stat, v):
    """A one-column statistic of the valid values v of one group, from exact rational sums
    (the kernels' conventions: NaN under too few values or with an infinity, 0 without spread)."""
    n = len(v)
    if n == 0:
        return math.nan
    if not np.all(np.isfinite(v)):  # the sum and mean are the infinity (NaN for both signs)
        inf = np.unique(v[np.isinf(v)])
        return (inf[0] if len(inf) == 1 else math.nan) if stat in ("sum", "mean") else math.nan
    q = [Fraction(float(t)) for t in v]
    total = sum(q)
    if stat == "sum":
        return _fraction_to_float(total)
    mean = total / n
    if stat == "mean":
        return _fraction_to_float(mean)
    if n < {"std": 2, "var": 2, "skew": 3, "kurt": 4}[stat]:
        return math.nan
    d = [t - mean for t in q]
    m2 = sum(t * t for t in d)
    if stat == "var":
        return _fraction_to_float(m2 / (n - 1))
    if stat == "std":  # through a power of two: the variance itself may lie beyond float64
        e = max(math.frexp(float(abs(t)))[1] for t in d)
        return math.ldexp(math.sqrt(_fraction_to_float(m2 / (n - 1) / Fraction(4) ** e)), e)
    if m2 == 0:
        return 0.0
    if stat == "skew":
        m3 = sum(t ** 3 for t in d)
        return _signed_sqrt(m3, Fraction(n * n * (n - 1), (n - 2) ** 2) * m3 * m3 / m2 ** 3)
    m4 = sum(t ** 4 for t in d)
    return _fraction_to_float(Fraction(n * (n + 1) * (n - 1), (n - 2) * (n - 3)) * m4 / (m2 * m2)
                              - Fraction(3 * (n - 1) ** 2, (n - 2) * (n - 3)))


def exact_zscore(v, own):
    """zscore of each own value (NaN: none) against the valid values v of its group."""
    out = np.full(len(own), math.nan)
    n = len(v)
    if n < 2 or not np.all(np.isfinite(v)):
        return out
    q = [Fraction(float(t)) for t in v]
    mean = sum(q) / n
    var = sum((t - mean) ** 2 for t in q) / (n - 1)
    for i, o in enumerate(own):
        if np.isinf(o):
            out[i] = 0.0 if var == 0 else o
        elif o == o:
            dev = Fraction(float(o)) - mean
            out[i] = 0.0 if var == 0 else _signed_sqrt(dev, dev * dev / var)
    return out


def exact_pair(stat, x, y):
    both = ~np.isnan(x) & ~np.isnan(y)
    x, y = x[both], y[both]
    n = len(x)
    if n < 2 or not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))):
        return math.nan
    qx, qy = [Fraction(float(t)) for t in x], [Fraction(float(t)) for t in y]
    mx, my = sum(qx) / n, sum(qy) / n
    dx, dy = [t - mx for t in qx], [t - my for t in qy]
    sxx, syy = sum(t * t for t in dx), sum(t * t for t in dy)
    sxy = sum(a * b for a, b in zip(dx, dy))
    if stat == "cov":
        return _fraction_to_float(sxy / (n - 1))
    if stat == "beta":
        return math.nan if sxx == 0 else _fraction_to_float(sxy / sxx)
    return math.nan if sxx == 0 or syy == 0 else max(-1.0, min(1.0, _signed_sqrt(sxy, sxy * sxy / (sxx * syy))))


def exact_reference(df, mask, stat):
    """(one value per group in ascending key order, one per row) from exact sums."""
    keys = df["k"].to_numpy()
    inside = np.ones(len(keys), bool) if mask is None else mask
    x, y = _values(df["x"]), _values(df["y"])
    groups = np.unique(keys)
    per_group, per_row = np.full(len(groups), math.nan), np.full(len(keys), math.nan)
    for j, g in enumerate(groups):
        at = np.flatnonzero(keys == g)
        v = x[at[inside[at]]]
        if stat == "zscore":
            per_row[at] = exact_zscore(v[~np.isnan(v)], x[at])
            continue
        if stat in TWO_COLUMNS:
            per_group[j] = exact_pair(stat, v, y[at[inside[at]]])
        else:
            per_group[j] = exact_one(stat, v[~np.isnan(v)])
        per_row[at] = per_group[j]
    return per_group, per_row


def _near_exact(got, want, stat, what, top=None):
    """got (float32) is want rounded to float32, up to the float64 rounding of the kernel:
    1e-6 of the value (of 1 for the scale-free statistics); a mean or sum of values that
    cancel is only known to the rounding of its largest terms (top: per entry)."""
    with np.errstate(over="ignore", invalid="ignore"):
        want32 = want.astype(np.float32)
        tol = np.maximum(1e-6 * np.abs(want32), 2.0 ** -149)
        if stat in SCALE_FREE:
            tol = np.maximum(tol, 1e-6)
        if top is not None:
            tol = np.maximum(tol, 64 * 2.0 ** -52 * top)
        ok = (np.isnan(got) & np.isnan(want32)) | (got == want32) | (np.abs(got.astype(np.float64) - want32) <= tol)
    bad = ~ok
    assert not bad.any(), "%s: %d wrong, first rows %s: got %s want %s" % (
        what, bad.sum(), np.flatnonzero(bad)[:5], got[bad][:5], want[bad][:5])


def _on_threads(call):
    """call() at 1, 3 and 8 threads: the result, which must be the same bits on each."""
    outs = []
    try:
        for n_jobs in (1, 3, 8):
            ks.set_numba_n_jobs(n_jobs)
            outs.append(call())
    finally:
        ks.set_numba_n_jobs(-1)
    for other in outs[1:]:
        assert other.tobytes() == outs[0].tobytes(), "results differ across thread counts"
    return outs[0]


def _laid_out(rng, groups_x, groups_y, layout):
    """A frame (k, x, y) of the given groups' rows in one of the layouts the drivers tell
    apart: each group's rows side by side (walked group by group, or as runs of rows),
    the groups interleaved row by row (streamed through per-block states), shuffled, or
    among 40,000 more small groups (streamed through partitions by code range)."""
    sizes = [len(g) for g in groups_x]
    keys = np.repeat(rng.permutation(len(sizes)) * 3 - 7, sizes).astype(np.int32)
    x, y = np.concatenate(groups_x), np.concatenate(groups_y)
    if layout == "many_groups":
        extra = rng.integers(1, 4, 40_000)
        keys = np.concatenate([keys, np.repeat(np.arange(40_000) + 1000, extra).astype(np.int32)])
        x = np.concatenate([x, rng.normal(size=int(extra.sum()))])
        y = np.concatenate([y, rng.normal(size=int(extra.sum()))])
    if layout == "interleaved":
        pos = np.concatenate([np.arange(s) for s in sizes])
        order = np.lexsort((keys, pos))
    elif layout in ("shuffled", "many_groups"):
        order = rng.permutation(len(keys))
    else:
        order = np.arange(len(keys))
    return pl.DataFrame({"k": keys[order], "x": x[order], "y": y[order]})


LAYOUTS = ["side_by_side", "interleaved", "shuffled", "many_groups"]


def _check_exact(df, mask, stats, what, only=None):
    """agg and gp of each statistic against the exact reference (only: the groups to check,
    by key), the same bits at 1, 3 and 8 threads."""
    keys = df["k"].to_numpy()
    rows = np.ones(len(keys), bool) if only is None else np.isin(keys, only)
    groups = np.unique(keys)
    at = np.isin(groups, groups if only is None else only)
    sub = df.filter(pl.Series(rows))
    sub_mask = None if mask is None else mask[rows]
    x = np.abs(_values(sub["x"]))
    x = np.where(np.isfinite(x) & (sub_mask if sub_mask is not None else True), x, 0.0)
    sub_keys = sub["k"].to_numpy()
    top_of = {g: x[sub_keys == g].sum() for g in np.unique(sub_keys)}
    for stat in stats:
        cols = ["x", "y"] if stat in TWO_COLUMNS else ["x"]
        per_group, per_row = exact_reference(sub, sub_mask, stat)
        top_row = np.array([top_of[g] for g in sub_keys]) if stat in ("mean", "sum") else None
        agg = _on_threads(lambda: _run(df, "agg_" + stat, cols, mask)[0])
        _near_exact(agg[rows], per_row, stat, "agg_%s %s" % (stat, what), top_row)
        if stat in PER_ROW:
            continue
        gp = _on_threads(lambda: _run(df, "gp_" + stat, cols, mask)[0])
        top_group = np.array([top_of[g] for g in np.unique(sub_keys)]) if top_row is not None else None
        _near_exact(gp[at], per_group, stat, "gp_%s %s" % (stat, what), top_group)


def _with_gaps(rng, columns, share):
    """The columns with about this share of their values NaN."""
    for c in columns:
        c[rng.random(len(c)) < share] = math.nan
    return columns


def _range_groups(rng):
    """Groups of float64 values from 1e-300 to 1e300: each within a few decades of its own
    magnitude, or spread over the whole range, with infinities, NaN, a constant group and
    groups too short for the higher moments; y follows x at another magnitude."""
    xs = []
    for e in range(-300, 301, 20):
        size = int(rng.integers(2, 25))
        xs.append(rng.choice([-1.0, 1.0], size) * 10.0 ** np.clip(e + rng.uniform(-3, 3, size), -300, 300))
    for _ in range(6):
        size = int(rng.integers(3, 25))
        xs.append(rng.choice([-1.0, 1.0], size) * 10.0 ** rng.uniform(-300, 300, size))
    xs.append(np.array([1e300, 1e300, 1e300, 1e300]))
    xs.append(np.array([1e-300, 3e-300, -2e-300, 1e300, math.inf]))
    xs.append(np.array([1e200, -1e200, math.inf, -math.inf]))
    xs.append(np.array([1.5e-300, -2.5e-300, 4e-299]))
    ys = []
    for x in xs:
        fin = np.isfinite(x)
        top = np.max(np.abs(x[fin])) if fin.any() else 1.0
        to = 10.0 ** rng.uniform(-290, 290)
        noise = rng.normal(size=len(x)) * to
        ys.append(np.where(fin, x / top * to * rng.uniform(-2, 2) + noise, x))
    return _with_gaps(rng, xs, 0.08), _with_gaps(rng, ys, 0.08)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_moments_across_the_float64_range_against_exact_sums(rng, layout):
    xs, ys = _range_groups(rng)
    df = _laid_out(rng, xs, ys, layout)
    mask = rng.random(df.height) < 0.9
    only = np.unique(df["k"].to_numpy()[df["k"].to_numpy() < 1000])
    for m in (None, mask):
        _check_exact(df, m, MOMENTS + TWO_COLUMNS + ["zscore"], "%s mask %s" % (layout, m is not None), only)


@pytest.mark.parametrize("layout", ["side_by_side", "shuffled"])
def test_variance_and_shape_of_values_far_from_zero(rng, layout):
    # 6 groups of 600 values: 1e12 or 1e13 plus unit noise (and y at another offset
    # following x). The mean of such values carries a rounding error of thousandths, which
    # must not leak into the spread, the skew or the kurtosis.
    xs, ys = [], []
    for offset in (1e12, 1e12, 1e12, 1e13, 1e13, 1e13):
        noise = rng.standard_gamma(2.0, 600) - 2.0           # skewed: a skew and kurtosis to get right
        x = offset + noise
        x[rng.random(600) < 0.05] = math.nan
        xs.append(x)
        ys.append(-3e12 + 0.5 * noise + rng.normal(size=600))
    df = _laid_out(rng, xs, ys, layout)
    _check_exact(df, None, ["var", "std", "skew", "kurt"] + TWO_COLUMNS, layout)


def _ordinary_groups(rng):
    """Groups of ordinary values with NaN, a constant group and short groups."""
    sizes = [500, 40, 2, 3, 4, 1, 90, 300]
    xs = [rng.normal(size=s) * 3 for s in sizes]
    xs[1][:] = 1.25
    ys = [0.5 * x + rng.normal(size=len(x)) for x in xs]
    return _with_gaps(rng, xs, 0.05), _with_gaps(rng, ys, 0.05)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_scaling_by_a_power_of_two(rng, layout):
    # Multiplying every value by 2^k leaves the scale-free statistics the same bits and
    # scales the others exactly, as long as nothing overflows or goes subnormal.
    xs, ys = _ordinary_groups(rng)
    df = _laid_out(rng, xs, ys, layout)
    mask = rng.random(df.height) < 0.85
    for stat in SCALE_FREE + ("mean", "sum", "std", "var", "cov", "beta"):
        cols = ["x", "y"] if stat in TWO_COLUMNS else ["x"]
        power = {"var": 2, "cov": 2, "beta": 0}.get(stat, 1)
        for family in ("agg", "gp") if stat != "zscore" else ("agg",):
            base = _on_threads(lambda: _run(df, family + "_" + stat, cols, mask)[0])
            for k in (-500, -400, -300, -256, -200, -60, -1, 1, 40, 200, 256, 300, 400, 500):
                scaled = df.with_columns(pl.col("x") * 2.0 ** k, pl.col("y") * 2.0 ** k)
                got = _on_threads(lambda: _run(scaled, family + "_" + stat, cols, mask)[0])
                what = "%s_%s scaled by 2^%d, %s" % (family, stat, k, layout)
                if stat in SCALE_FREE or power == 0:
                    assert got.tobytes() == base.tobytes(), what
                    continue
                with np.errstate(over="ignore"):
                    want = np.ldexp(base.astype(np.float64), power * k)
                # where the scaled result is a normal float32, it is the result scaled
                normal = np.isfinite(want) & (np.abs(want) >= 2.0 ** -126) & (np.abs(want) < 2.0 ** 127)
                np.testing.assert_array_equal(got[normal], want[normal].astype(np.float32), err_msg=what)
                np.testing.assert_array_equal(np.isnan(got), np.isnan(base), err_msg=what)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_nan_result_is_the_one_quiet_nan(rng, layout, dtype):
    # NaN results come from many places (a group without values, an infinity less
    # itself, a value's own NaN with its sign and payload); each leaves as one bit pattern.
    xs, ys = _ordinary_groups(rng)
    xs += [np.array([math.inf, -math.inf, 1.0]), np.array([math.nan, math.nan]), np.array([math.inf, 2.0, 3.0, 4.0])]
    ys += [np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0]), np.array([-math.inf, 2.0, 3.0, 5.0])]
    df = _laid_out(rng, xs, ys, layout)
    x = df["x"].to_numpy().astype(dtype)
    odd = np.array([0xFFF8000000000000, 0x7FF8000000000123, 0xFFF0000000000001], np.uint64).view(np.float64)
    if dtype == np.float32:
        odd = np.array([0xFFC00000, 0x7FC00123, 0xFF800001], np.uint32).view(np.float32)
    where = np.flatnonzero(np.isnan(x))
    x[where] = odd[np.arange(len(where)) % 3]
    df = df.with_columns(pl.Series("x", x), pl.col("y").cast(pl.Float32 if dtype == np.float32 else pl.Float64))
    mask = rng.random(df.height) < 0.85
    for s in ONE_COLUMN + TWO_COLUMNS + PER_ROW:
        if s in COUNTS:
            continue
        cols = ["x", "y"] if s in TWO_COLUMNS else ["x"]
        for family in ("agg", "gp") if s not in PER_ROW else ("agg",):
            for m in (None, mask):
                got = _on_threads(lambda: _run(df, family + "_" + s, cols, m)[0])
                bits = got.view(np.uint32)[np.isnan(got)]
                assert len(bits) > 0, "%s_%s: a group without values gives NaN" % (family, s)
                assert np.all(bits == NaN32), "%s_%s %s: NaN bits %s" % (family, s, layout, np.unique(bits))
