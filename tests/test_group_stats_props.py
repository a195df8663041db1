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
