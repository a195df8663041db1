"""Rolling-window statistics (roll_stat) and the rolling merge across two tables."""
import numpy as np
import pandas as pd
import polars as pl
import pytest

from kestrova import _kernels
from kestrova.core.op._numba_merge_roll import OP_merge_master

ONE_COLUMN = ["mean", "std", "var", "min", "max", "sum", "count", "nonan", "nan",
              "median", "skew", "kurt", "zscore", "rank"]
TWO_COLUMNS = ["corr", "cov", "beta"]


def window_value(stat, xs, ys, own, own_in):
    """One statistic of the window values xs (NaN included) by pandas/numpy."""
    if stat == "count":
        return len(xs)
    valid = xs[~np.isnan(xs)]
    if stat == "nonan":
        return len(valid)
    if stat == "nan":
        return len(xs) - len(valid)
    if stat in TWO_COLUMNS:
        both = ~np.isnan(xs) & ~np.isnan(ys)
        a, b = pd.Series(xs[both]), pd.Series(ys[both])
        if len(a) < 2:
            return np.nan
        if stat == "corr":
            return a.corr(b) if a.std() > 0 and b.std() > 0 else np.nan
        if stat == "cov":
            return a.cov(b)
        return a.cov(b) / a.var() if a.var() > 0 else np.nan
    if len(valid) == 0:
        return np.nan
    s = pd.Series(valid)
    if stat == "zscore":
        if np.isnan(own) or len(valid) < 2:
            return np.nan
        return 0.0 if s.std() == 0 else (own - s.mean()) / s.std()
    if stat == "rank":
        if np.isnan(own):
            return np.nan
        vals = valid if own_in else np.append(valid, own)  # a masked-out row ranks as if it were inside
        return pd.Series(vals).rank(pct=True)[vals == own].iloc[0]
    if stat == "median":
        return np.median(valid)
    return getattr(s, stat)()


def brute_roll(stat, x, y, t, g, k, mask, rows=None):
    """O(n^2) reference: rows of the same group with time in (t - k, t], mask true."""
    out = np.full(len(x), np.nan)
    take = np.ones(len(x), bool) if mask is None else mask.astype(bool)
    for i in range(len(x)) if rows is None else rows:
        inside = (g == g[i]) & (t > t[i] - k) & (t <= t[i]) & take
        ys = None if y is None else y[inside]
        out[i] = window_value(stat, x[inside], ys, x[i], take[i])
    return out


def grouped_layout(g, t, n_groups):
    order = np.lexsort((t, g)).astype(np.int64)  # NaN times sort last within a group
    offsets = np.zeros(n_groups + 1, np.int64)
    offsets[1:] = np.cumsum(np.bincount(g, minlength=n_groups))
    return order, offsets


@pytest.fixture
def panel(rng):
    """Groups of many sizes (one empty, one of a single row), tied times, NaN values and times."""
    n, n_groups = 300, 9
    g = rng.choice([0, 1, 2, 3, 5, 6, 7, 8], size=n, p=[.3, .2, .15, .1, .1, .1, .04, .01])
    g[-1] = 4  # group 4 holds one row; no row is in group 8 below
    g[g == 8] = 7
    t = rng.integers(0, 40, n).astype(np.float64)
    t[rng.random(n) < .03] = np.nan
    x = rng.normal(3, 2, n)
    x[rng.random(n) < .15] = np.nan
    x[g == 6] = 2.5  # a constant group
    x[rng.random(n) < .05] = -0.0  # both zeros, tied with each other
    x[rng.random(n) < .05] = 0.0
    y = 0.5 * x + rng.normal(0, 1, n)
    y[rng.random(n) < .1] = np.nan
    mask = rng.random(n) < .7
    order, offsets = grouped_layout(g, t, n_groups)
    return dict(x=x, y=y, t=t, g=g, mask=mask, order=order, offsets=offsets)


@pytest.mark.parametrize("use_mask", [False, True])
@pytest.mark.parametrize("stat", ONE_COLUMN + TWO_COLUMNS)
def test_roll_stat_matches_brute_force(panel, stat, use_mask):
    p = panel
    y = p["y"] if stat in TWO_COLUMNS else None
    mask = p["mask"] if use_mask else None
    for k in [5.0, 1.0, 0.0, -3.0, 1e9]:  # ties only, nothing, everything
        got = _kernels.roll_stat(stat, p["x"], y, p["t"], p["order"], p["offsets"], k, mask)
        assert got.dtype == np.float32 and got.shape == p["x"].shape
        want = brute_roll(stat, p["x"], y, p["t"], p["g"], k, mask)
        tol = 2e-3 if stat in ("skew", "kurt") else 2e-5
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol, err_msg=f"{stat} k={k}")


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.uint8, np.int64, np.bool_])
def test_value_dtypes(panel, dtype):
    p = panel
    x = np.nan_to_num(p["x"], nan=1.0) * (1 if dtype == np.bool_ else 7)
    x = np.abs(x).astype(dtype)
    got = _kernels.roll_stat("mean", x, None, p["t"], p["order"], p["offsets"], 6.0, None)
    want = brute_roll("mean", x.astype(np.float64), None, p["t"], p["g"], 6.0, None)
    np.testing.assert_allclose(got, want, rtol=1e-6)


def exact_rolling_var(x, k):
    return np.array([np.var(x[max(0, i - k + 1):i + 1], ddof=1) if i > 0 else np.nan for i in range(len(x))])


def one_group(x, k):
    n = len(x)
    return _kernels.roll_stat("var", np.asarray(x, np.float64), None, np.arange(n, dtype=np.float64),
                              np.arange(n, dtype=np.int64), np.array([0, n], np.int64), k, None)


def test_variance_survives_cancellation():
    # A constant run gives exactly 0, after any history.
    x = np.r_[np.linspace(-1, 1, 50) * 1e3, np.full(20, 0.7), [1e6] * 5, np.full(20, 0.3)]
    got = one_group(x, 10)
    assert np.all(got[60:70] == 0) and np.all(got[-10:] == 0)
    # Large values leaving the window must not spoil the small ones that follow.
    small = np.random.default_rng(1).normal(0, 1e-3, 40)
    x = np.r_[[1e6] * 5, small]
    got = one_group(x, 8)
    np.testing.assert_allclose(got[13:], exact_rolling_var(x, 8)[13:], rtol=1e-5)
    # Values far from zero with a tiny spread.
    x = 1e9 + np.random.default_rng(2).normal(0, 1e-2, 200)
    got = one_group(x, 30)
    np.testing.assert_allclose(got[2:], exact_rolling_var(x, 30)[2:], rtol=1e-3)


def test_moments_across_changes_of_scale(rng):
    # Blocks of very different scale and offset: every window still matches a direct count.
    parts = [rng.normal(0, s, 60) + o for s, o in [(1e8, 0), (1e-3, 5), (1e8, 1e9), (1, -1e6), (1e-3, 0)]]
    x = np.concatenate(parts)
    n, k = len(x), 25
    args = (np.arange(n, dtype=np.float64), np.arange(n, dtype=np.int64), np.array([0, n], np.int64), float(k), None)
    windows = [pd.Series(x[max(0, i - k + 1):i + 1]) for i in range(n)]
    for stat in ("mean", "std", "skew", "kurt"):
        got = _kernels.roll_stat(stat, x, None, *args)
        want = np.array([getattr(w, stat)() for w in windows])
        rtol, atol = (1e-5, 0) if stat in ("mean", "std") else (1e-3, 1e-3)  # skew, kurt have no scale
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, err_msg=stat)


def test_min_max_long_monotone_runs(rng):
    x = np.r_[np.arange(500.0), np.arange(500.0)[::-1], rng.normal(size=500)]
    n = len(x)
    args = (np.arange(n, dtype=np.float64), np.arange(n, dtype=np.int64), np.array([0, n], np.int64), 37.0, None)
    for stat, fn in [("min", "min"), ("max", "max")]:
        got = _kernels.roll_stat(stat, x, None, *args)
        want = getattr(pd.Series(x).rolling(37, min_periods=1), fn)().to_numpy()
        np.testing.assert_array_equal(got, want.astype(np.float32))


@pytest.mark.parametrize("change, error", [
    (dict(stat="average"), ValueError),
    (dict(t=np.arange(6, dtype=np.int64)), TypeError),
    (dict(order=np.arange(6, dtype=np.int32)), TypeError),
    (dict(order=np.array([0, 1, 2, 3, 4, 6], np.int64)), IndexError),
    (dict(order=np.array([0, 1, 2, 3, 4, -1], np.int64)), IndexError),
    (dict(offsets=np.array([0, 4], np.int64)), ValueError),
    (dict(offsets=np.array([0, 4, 2, 6], np.int64)), ValueError),
    (dict(t=np.array([0, 1, 2, 1, 4, 5], np.float64)), ValueError),
    (dict(t=np.array([0, 1, np.nan, 3, 4, 5], np.float64)), ValueError),
    (dict(mask=np.ones(5, bool)), ValueError),
    (dict(mask=np.ones(6, np.float32)), TypeError),
    (dict(x=np.array(["a"] * 6)), TypeError),
    (dict(x=np.ones((6, 1))), ValueError),
    (dict(y=np.ones(6)), ValueError),
    (dict(stat="corr"), ValueError),
    (dict(k=np.nan), ValueError),
])
def test_bad_arguments_raise(change, error):
    args = dict(stat="mean", x=np.ones(6), y=None, t=np.arange(6, dtype=np.float64),
                order=np.arange(6, dtype=np.int64), offsets=np.array([0, 6], np.int64), k=2.0, mask=None)
    args.update(change)
    with pytest.raises(error):
        _kernels.roll_stat(**args)


def test_empty_input():
    e = np.empty(0)
    got = _kernels.roll_stat("mean", e, None, e, np.empty(0, np.int64), np.zeros(1, np.int64), 3.0, None)
    assert got.shape == (0,) and got.dtype == np.float32


MERGE_STATS = ["mean", "std", "var", "min", "max", "sum", "count", "nonan", "nan", "median", "skew", "kurt"]


def brute_merge(stat, key_L, t_L, key_R, t_R, x_R, k, shift_t, shift_k):
    """Per left row: right rows of the same key (None matches None) with time in
    (t - shift_t - k, t - shift_t], in time order (ties by row), less the newest shift_k."""
    out = np.full(len(key_L), np.nan)
    rows_R = np.arange(len(key_R))
    for i in range(len(key_L)):
        inside = np.array([a == key_L[i] for a in key_R], bool) & (t_R > t_L[i] - shift_t - k) & (t_R <= t_L[i] - shift_t)
        picked = rows_R[inside][np.lexsort((rows_R[inside], t_R[inside]))]
        picked = picked[:max(0, len(picked) - shift_k)]
        out[i] = window_value(stat, x_R[picked], None, np.nan, True)
    return out


@pytest.fixture
def two_tables(rng):
    """Left and right frames with keys on one side only, null keys, tied and null times."""
    n_L, n_R = 80, 160
    key_L = rng.choice(np.array(["a", "b", "c", "d", None], object), n_L)  # "d": left only
    key_R = rng.choice(np.array(["a", "b", "c", "e", None], object), n_R)  # "e": right only
    t_L = rng.integers(0, 30, n_L).astype(float)
    t_R = rng.integers(0, 30, n_R).astype(float)
    t_L[:3] = np.nan
    t_R[rng.random(n_R) < .05] = np.nan
    x_R = rng.normal(size=n_R).astype(np.float32)
    x_R[rng.random(n_R) < .15] = np.nan
    df_L = pl.DataFrame({"kl": list(key_L), "tl": t_L})
    df_R = pl.DataFrame({"kr": list(key_R), "tr": pl.Series(t_R).fill_nan(None), "v": x_R})
    return df_L, df_R


@pytest.mark.parametrize("stat", MERGE_STATS)
def test_merge_roll_matches_brute_force(two_tables, stat):
    df_L, df_R = two_tables
    key_L, key_R = df_L["kl"].to_list(), df_R["kr"].to_list()
    t_L, t_R = df_L["tl"].to_numpy(), df_R["tr"].fill_null(np.nan).to_numpy()
    x_R = df_R["v"].to_numpy().astype(np.float64)
    idx, p1p2 = {}, {}
    for k, shift_t, shift_k in [(6, 0, 0), (6, 2, 1), (10, -3, 3), (0, 0, 0), (1e9, 0, 2)]:
        a_keys = {}
        got = OP_merge_master(df_L, ["kl"], "tl", df_R, ["kr"], "tr", "v", "merge_roll_" + stat, k,
                              idx, p1p2, a_keys, "T0.kl", "T1.kr", shift_t, shift_k)
        want = brute_merge(stat, key_L, t_L, key_R, t_R, x_R, k, shift_t, shift_k)
        assert got.shape == (df_L.height,)
        tol = 2e-3 if stat in ("skew", "kurt") else 2e-5
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol, err_msg=f"{stat} {k} {shift_t} {shift_k}")
    # Distinct keys of each side, ascending with the null group last; groupings cached.
    assert list(a_keys) == ["T1.kr", "T0.kl"]
    assert pd.DataFrame(a_keys["T0.kl"], columns=["kl"])["kl"].tolist() == ["a", "b", "c", "d", None]
    assert pd.DataFrame(a_keys["T1.kr"], columns=["kr"])["kr"].tolist() == ["a", "b", "c", "e", None]
    assert "T0.kl" in idx and "T1.kr" in idx and "T0.kl" in p1p2


def test_merge_roll_same_frame_and_defaults():
    df = pl.DataFrame({"c1": [3, 1, 3, 1, 3, 2], "time": [1, 1, 2, 5, 4, 3], "n1": [1.0, 2, 3, 4, 5, 6]})
    a_keys, idx, p1p2 = {}, {}, {}
    got = OP_merge_master(df, ["c1"], "time", df, ["c1"], "time", "n1", "merge_roll_sum", 3,
                          idx, p1p2, a_keys)
    np.testing.assert_array_equal(got, [1, 2, 4, 4, 8, 6])  # k = 3: (t - 3, t]
    assert list(a_keys) == ["df_R", "df_L"]
    assert list(a_keys["df_L"]["c1"]) == [1, 2, 3]
    # One table name for both sides: one cached grouping, the left keys listed once.
    a_keys = {}
    got = OP_merge_master(df, ["c1"], "time", df, ["c1"], "time", "n1", "merge_roll_max", 3,
                          idx, p1p2, a_keys, "T0.c1", "T0.c1", 1, 0)
    np.testing.assert_array_equal(got, [np.nan, np.nan, 1, np.nan, 3, np.nan])
    assert list(a_keys) == ["T0.c1"]


@pytest.mark.parametrize("stat", MERGE_STATS)
def test_merge_roll_of_a_table_with_itself_is_its_rolling(stat, rng):
    # Both sides the same rows (one frame, a selection sharing its buffers, or an equal
    # rebuilt frame) with no shift: the same bits as the general path, which a right side
    # of another key or time type takes, and the same keys and caches left behind.
    n = 400
    key = pl.Series("k", rng.integers(0, 12, n), dtype=pl.Int32).scatter(rng.choice(n, 20), None)
    t_int = pl.Series("t", rng.integers(0, 40, n)).scatter(rng.choice(n, 15), None)
    x = rng.normal(size=n)
    x[rng.random(n) < .15] = np.nan
    for t in (t_int, t_int.cast(pl.Float64)):
        df = pl.DataFrame([key, t, pl.Series("v", x)])
        general_R = df.with_columns(pl.col("k").cast(pl.Int64))
        want_x = brute_merge(stat, key.to_list(), t.cast(pl.Float64).fill_null(np.nan).to_numpy(),
                             key.to_list(), t.cast(pl.Float64).fill_null(np.nan).to_numpy(), x, 7, 0, 0)
        for df_R in (df, df.select("k", "t", "v"), pl.DataFrame([key.clone(), t.clone(), pl.Series("v", x)])):
            for names in (("T0.k", "T0.k"), ("T0.k", "T1.k")):
                idx, p1p2, a_keys = {}, {}, {}
                got = OP_merge_master(df, ["k"], "t", df_R, ["k"], "t", "v", "merge_roll_" + stat, 7,
                                      idx, p1p2, a_keys, *names)
                idx_g, p1p2_g, a_keys_g = {}, {}, {}
                want = OP_merge_master(df, ["k"], "t", general_R, ["k"], "t", "v", "merge_roll_" + stat, 7,
                                       idx_g, p1p2_g, a_keys_g, *names)
                assert got.dtype == want.dtype == (np.int32 if stat in ("count", "nonan", "nan") else np.float32)
                np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
                np.testing.assert_allclose(got, want_x, rtol=2e-3, atol=2e-3)
                assert list(a_keys) == list(a_keys_g) == list(dict.fromkeys(names[::-1]))
                np.testing.assert_array_equal(a_keys[names[0]]["k"], a_keys_g[names[0]]["k"])
                assert sorted(idx) == sorted(idx_g) and sorted(p1p2) == sorted(p1p2_g)
                cached = idx["time_order(T0.k, t)"]
                np.testing.assert_array_equal(cached[0], idx_g["time_order(T0.k, t)"][0])
                assert cached[1] == idx_g["time_order(T0.k, t)"][1]


def test_merge_roll_key_types_meet():
    df_L = pl.DataFrame({"k": pl.Series([1, 2, 7], dtype=pl.Int32), "t": [5, 5, 5]})
    df_R = pl.DataFrame({"k": pl.Series([1, 2, 2], dtype=pl.Int64), "t": [4, 3, 4], "v": [1.0, 2.0, 5.0]})
    got = OP_merge_master(df_L, ["k"], "t", df_R, ["k"], "t", "v", "merge_roll_mean", 10, {}, {}, {}, "L", "R")
    np.testing.assert_array_equal(got, [1.0, 3.5, np.nan])



@pytest.mark.parametrize("type_L, type_R", [(a, b) for a in (pl.Int64, pl.UInt64, pl.Int32, pl.Float64)
                                            for b in (pl.UInt64, pl.Int64, pl.Float32) if a != b])
def test_merge_roll_time_types_meet(type_L, type_R):
    # Unsigned 64-bit times are kept in order by a shift of 2^63: a side of another time
    # type meets their own values, not the shifted ones.
    t = pl.Series([0, 10, 20, None, 30, 40, 50])
    v = [0.0, 1.0, 2.0, 9.0, 3.0, 4.0, 5.0]
    df_L = pl.DataFrame({"k": [1] * 7, "t": t.cast(type_L)})
    df_R = pl.DataFrame({"k": [1] * 7, "t": t.cast(type_R), "v": v})
    got = OP_merge_master(df_L, ["k"], "t", df_R, ["k"], "t", "v", "merge_roll_sum", 25, {}, {}, {}, "L", "R",
                          shift_t=5)
    np.testing.assert_array_equal(got, [np.nan, 0.0, 1.0, np.nan, 3.0, 5.0, 7.0])

@pytest.mark.parametrize("change, error", [
    (dict(op="roll_mean"), ValueError),
    (dict(op="merge_roll_average"), ValueError),
    (dict(op="merge_roll_zscore"), ValueError),
    (dict(op="merge_roll_rank"), ValueError),
    (dict(op="merge_roll_corr"), ValueError),
    (dict(win_k="five"), TypeError),  # a text that reads as a number ("inf") is that number, as in roll
    (dict(shift_k=-1), ValueError),
    (dict(shift_k=1.5), TypeError),
    (dict(keys_L=["k", "t"]), ValueError),
])
def test_merge_roll_bad_arguments(change, error):
    df = pl.DataFrame({"k": [1, 2], "t": [1, 2], "v": [1.0, 2.0]})
    args = dict(df_L=df, keys_L=["k"], col_time_L="t", df_R=df, keys_R=["k"], col_time_R="t", col="v",
                op="merge_roll_mean", win_k=5, idx_all_DICT={}, idx_all_p1p2_DICT={}, a_keys_DICT={})
    args.update(change)
    with pytest.raises(error):
        OP_merge_master(**args)


def test_threads_and_pieces_agree(rng):
    # Many small groups plus one group large enough to be cut into pieces (ties across
    # the cuts); every thread count gives the same bits, and sampled rows match brute force.
    g = np.r_[np.repeat(np.arange(1, 2001), 10), np.zeros(50000, int)]
    t = np.r_[rng.integers(0, 20, 20000), np.arange(50000) // 7].astype(np.float64)
    x = rng.normal(size=g.size)
    x[rng.random(g.size) < .1] = np.nan
    order, offsets = grouped_layout(g, t, 2001)
    stats = ("std", "median", "rank", "max")
    before = _kernels.get_n_jobs()
    try:
        results = {}
        for n_jobs in (1, 8):
            _kernels.set_n_jobs(n_jobs)
            results[n_jobs] = [_kernels.roll_stat(s, x, None, t, order, offsets, 9.0, None) for s in stats]
            # merge of the big group onto itself with shifts, through the same pieces
            big = order[offsets[0]:offsets[1]]
            results[n_jobs].append(_kernels.merge_roll_stat(
                "sum", x[big], t[big], np.arange(big.size), np.array([0, big.size]), t[big] + 0.5,
                np.arange(big.size), np.array([0, big.size]), np.array([0]), 9.0, 2.0, 3))
    finally:
        _kernels.set_n_jobs(before)
    for a, b in zip(results[1], results[8]):
        np.testing.assert_array_equal(a, b)
    some = np.r_[rng.choice(20000, 20, replace=False), 20000 + rng.choice(50000, 40, replace=False)]
    for stat, got in zip(stats, results[8]):
        want = brute_roll(stat, x, None, t, g, 9.0, None, rows=some)[some]
        np.testing.assert_allclose(got[some], want, rtol=1e-5, atol=1e-6, err_msg=stat)
    big = order[offsets[0]:offsets[1]]
    rows = rng.choice(big.size, 30, replace=False)
    want = brute_merge("sum", np.zeros(big.size)[rows], t[big][rows] + 0.5, np.zeros(big.size), t[big],
                       x[big], 9.0, 2.0, 3)
    np.testing.assert_allclose(results[8][-1][rows], want, rtol=1e-5, atol=1e-6)


def time_major_panel(rng, n_dates, n_items, float_times):
    """A panel stored date by date (the rows of neighbouring items side by side), with NaN,
    rounded values (ties, constant runs), one item holding an infinity and another values
    too large to square, and items that lack some dates (groups of other lengths)."""
    date = np.repeat(np.arange(n_dates), n_items)
    item = np.tile(np.arange(n_items), n_dates)
    x = rng.normal(3, 2, date.size).round(1)
    x[rng.random(x.size) < .05] = np.nan
    x[item == 5] = 1.5
    x[(item == 7) & (date == n_dates // 2)] = np.inf
    x[(item == 70) & (date == 3)] = 1e200
    keep = ~((item >= n_items - 3) & (rng.random(date.size) < .3))
    date, item, x = date[keep], item[keep], x[keep]
    t = date * 2.5 if float_times else date * 3
    mask = rng.random(x.size) < .8
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.zeros(n_items + 1, np.int64)
    offsets[1:] = np.cumsum(np.bincount(item, minlength=n_items))
    return dict(x=x, t=t, g=item, mask=mask, order=order, offsets=offsets)


def roll_any(stat, x, t, order, offsets, k, mask):
    if t.dtype == np.float64:
        return _kernels.roll_stat(stat, x, None, t, order, offsets, k, mask)
    return _kernels.roll_stat_int(stat, x, None, t, None, order, offsets, k, mask)


@pytest.mark.parametrize("float_times", [False, True])
def test_time_major_panel_matches_any_row_order(rng, float_times):
    # The rows of a panel stored date by date run in place; shuffled, they are read group
    # by group. Both give the same bits for every statistic, with and without a mask, at
    # any thread count, and agree with a direct count on sampled rows.
    p = time_major_panel(rng, 60, 150, float_times)
    n = p["x"].size
    perm = rng.permutation(n)
    inv = np.argsort(perm)
    shuffled_order = inv[p["order"]]
    t = p["t"] if float_times else p["t"].astype(np.int32)
    before = _kernels.get_n_jobs()
    try:
        for stat in ONE_COLUMN:
            for mask in (None, p["mask"]):
                for k in (7.0, 1e9):
                    results = []
                    for jobs in (1, 8):
                        _kernels.set_n_jobs(jobs)
                        results.append(roll_any(stat, p["x"], t, p["order"], p["offsets"], k, mask))
                    got = roll_any(stat, p["x"][perm], t[perm], shuffled_order, p["offsets"], k,
                                   None if mask is None else mask[perm])
                    results.append(got[inv])
                    for other in results[1:]:
                        np.testing.assert_array_equal(results[0].view(np.uint32), other.view(np.uint32),
                                                      err_msg=f"{stat} k={k} mask={mask is not None}")
                    rows = rng.choice(n, 12, replace=False)
                    want = brute_roll(stat, p["x"], None, p["t"].astype(np.float64), p["g"], k, mask, rows=rows)
                    tol = 2e-3 if stat in ("skew", "kurt") else 2e-5
                    np.testing.assert_allclose(results[0][rows], want[rows], rtol=tol, atol=tol,
                                               err_msg=f"{stat} k={k} mask={mask is not None}")
    finally:
        _kernels.set_n_jobs(before)


@pytest.mark.parametrize("float_times", [False, True])
def test_merge_roll_of_time_major_panels_matches_any_row_order(rng, float_times):
    # Both tables stored date by date: the same bits as the same rows shuffled, with shifts.
    p = time_major_panel(rng, 50, 120, float_times)
    n = p["x"].size
    t = p["t"] if float_times else p["t"].astype(np.int32)
    t_q = t + (1 if float_times else 0)
    groups = np.arange(120, dtype=np.int64)
    perm = rng.permutation(n)
    inv = np.argsort(perm)
    for stat in ("mean", "sum", "std", "var", "count", "max"):
        for k, shift_t, shift_k in [(6.0, 0.0, 0), (6.0, 2.0, 1), (1e9, 0.0, 3)]:
            def merge(x, ts, order, tq, order_q):
                if float_times:
                    return _kernels.merge_roll_stat(stat, x, ts, order, p["offsets"], tq, order_q, p["offsets"],
                                                    groups, k, shift_t, shift_k)
                return _kernels.merge_roll_stat_int(stat, x, ts, None, order, p["offsets"], tq, None, order_q,
                                                    p["offsets"], groups, k, shift_t, shift_k)
            got = merge(p["x"], t, p["order"], t_q, p["order"])
            mixed = merge(p["x"][perm], t[perm], inv[p["order"]], t_q, p["order"])
            np.testing.assert_array_equal(got.view(np.uint32), mixed.view(np.uint32), err_msg=f"{stat} {k} {shift_t}")
            rows = rng.choice(n, 10, replace=False)
            want = brute_merge(stat, p["g"][rows], t_q[rows].astype(float), p["g"], t.astype(float), p["x"], k,
                               shift_t, shift_k)
            tol = 2e-5
            np.testing.assert_allclose(got[rows], want, rtol=tol, atol=tol, err_msg=f"{stat} {k} {shift_t}")


def test_time_major_panel_bad_layout_raises(rng):
    # A layout that looks like a panel stored date by date but is not one must still be
    # refused: an order entry past the end, and times out of order within the groups.
    p = time_major_panel(rng, 20, 80, False)
    t = p["t"].astype(np.int32)
    order = p["order"].copy()
    order[p["offsets"][40] + 5] = p["x"].size
    with pytest.raises(IndexError, match="roll_stat: order"):
        roll_any("mean", p["x"], t, order, p["offsets"], 5.0, None)
    late = t.copy()
    late[p["g"] < 60] = 40 - late[p["g"] < 60]  # these groups see their times descend
    with pytest.raises(ValueError, match="ascend"):
        roll_any("std", p["x"], late, p["order"], p["offsets"], 5.0, None)


def test_counts_come_back_int32(rng):
    # The counts the window kernels give as float32 become int32 as numpy casts them;
    # NaN or a value beyond int32 is refused rather than cast to an arbitrary integer.
    values = rng.integers(0, 2**31 - 128, 300_000).astype(np.float32)
    got = _kernels.counts_int32(values)
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, values.astype(np.int32))
    for bad in (np.nan, 2.0**31, -np.inf):
        with pytest.raises(ValueError, match="counts_int32: values"):
            _kernels.counts_int32(np.array([1, bad], np.float32))
    with pytest.raises(TypeError, match="counts_int32: values"):
        _kernels.counts_int32(values.astype(np.float64))
