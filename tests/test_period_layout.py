"""Groupings kept by period (keys that repeat one period of distinct keys, as a panel
stored date by date and keyed by item) and the roll layout worked out from them, against
the grouping, time order and grid runs the general kernels give."""
import numpy as np
import polars as pl
import pytest

from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master, get_grouping
from kestrova.core.op._numba_merge_roll import OP_merge_master

from _layouts import by_key, general_caches, layout_of

KEY_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.float32,
              np.float64]


def _period_keys(rng, dtype, P, n):
    """n keys repeating a period of P distinct keys of dtype, in shuffled order."""
    if np.issubdtype(dtype, np.floating):
        pool = np.array([-np.inf, np.inf, -0.0, np.nan, 1e300 if dtype == np.float64 else 3e38, -2.5]
                        + list(range(1, P + 1)), dtype=dtype)
    else:
        info = np.iinfo(dtype)
        pool = np.unique(np.r_[info.min, info.max, rng.integers(info.min, info.max, 4 * P, dtype=dtype,
                                                                  endpoint=True)]).astype(dtype)
    period = rng.permutation(pool)[:P]
    return np.resize(period, n)


@pytest.mark.parametrize("dtype", KEY_DTYPES)
@pytest.mark.parametrize("P, n", [(2, 16), (5, 43), (7, 56), (40, 40 * 9 + 17), (33, 33 * 8)])
def test_grouping_by_period_is_the_grouping_of_group_index(dtype, P, n, rng):
    if np.dtype(dtype).itemsize == 1 and P > 40:
        pytest.skip("too few distinct keys")
    x = _period_keys(rng, dtype, P, n)
    first, offsets = _kernels.group_index_period(x)
    codes, order = _kernels.group_period_layout(first, offsets)
    want_codes, want_order, want_offsets = _kernels.group_index(x)
    for got, want in [(codes, want_codes), (order, want_order), (offsets, want_offsets)]:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(first, want_order[want_offsets[:-1]])


def test_keys_of_no_period_shape_give_none(rng):
    period = np.array([3, 1, 2, 0], np.int32)
    broken = np.tile(period, 10)
    broken[-3] = 9
    cases = {
        "fewer than 8 periods": np.tile(period, 7),
        "repetition broken late": broken,
        "a key twice in the period": np.tile(np.array([3, 1, 3, 0], np.int32), 10),
        "one key": np.zeros(40, np.int32),
        "sorted keys": np.repeat(period, 10),
        "no rows": np.zeros(0, np.int32),
    }
    for what, x in cases.items():
        assert _kernels.group_index_period(x) is None, what
    assert _kernels.group_index_period(np.tile(period, 10), np.ones(40, np.uint8)) is None  # keys with nulls
    assert _kernels.group_index_period(np.tile(np.array([True, False]), 8)) is not None


def test_bad_period_layouts_are_refused():
    first, offsets = _kernels.group_index_period(np.tile(np.array([3, 1, 2, 0], np.int64), 9))
    cases = {
        "first": (np.array([3, 1, 1, 0]), offsets),
        "first ": (np.array([3, 1, 2, 4]), offsets),
        "first  ": (first[:3].copy(), offsets),
        "offsets": (first, np.array([0, 9, 18, 27, 35])),
        "offsets ": (first, np.array([0, 10, 18, 27, 36])),
    }
    for what, (f, o) in cases.items():
        with pytest.raises(ValueError, match="group_period_layout: " + what.strip()):
            _kernels.group_period_layout(f, o)
    with pytest.raises(ValueError, match="time_order_period: t"):
        _kernels.time_order_period(first, offsets, np.zeros(35, np.int32))


def _times(rng, kind, P, n):
    """Times in row order (a date per period) in the representation _time_values gives:
    (t, valid)."""
    d = np.arange(n) // P
    valid = None
    if kind == "int32":
        t = (d * 3 - 7).astype(np.int32)
    elif kind == "int64":
        t = (d.astype(np.int64) << 40) - (1 << 62)
    elif kind == "int32 nulls last":
        t = d.astype(np.int32)
        valid = (np.arange(n) < n - P - 3).astype(np.uint8)
        t[valid == 0] = 0
    elif kind == "float":
        t = d * 0.5 + 1.0
        t[:P] = -np.inf
        t[d == 1] = -0.0
        t[d == 2] = 0.0
    elif kind == "float NaN last":
        t = d.astype(np.float64)
        t[-P - 2:] = np.nan
    elif kind == "some items off the dates":  # later items a step late on odd dates: grids split there
        cuts = np.sort(rng.choice(np.arange(1, P), 2, replace=False))
        t = (d * 10 + (d % 2) * np.searchsorted(cuts, np.arange(n) % P, side="right")).astype(np.int32)
    elif kind == "not rising":
        t = d.astype(np.int32)
        t[n // 2], t[n // 2 + 1] = t[n // 2 + 1] + 1, t[n // 2]
    else:
        raise AssertionError(kind)
    return t, valid


TIME_KINDS = ["int32", "int64", "int32 nulls last", "float", "float NaN last", "some items off the dates",
              "not rising"]


@pytest.mark.parametrize("kind", TIME_KINDS)
@pytest.mark.parametrize("P, n, keys_in_order", [(40, 40 * 9, True), (40, 40 * 9 + 13, False), (100, 100 * 8 + 99, True),
                                                 (100, 100 * 10 + 50, False), (70, 70 * 12, False)])
def test_time_order_by_period_is_the_one_of_the_general_kernels(kind, P, n, keys_in_order, rng):
    x = np.resize(np.arange(P) if keys_in_order else rng.permutation(P) * 7 - 99, n).astype(np.int64)
    t, valid = _times(rng, kind, P, n)
    first, offsets = _kernels.group_index_period(x)
    _, order, _ = _kernels.group_index(x)
    got = _kernels.time_order_period(first, offsets, t, valid)
    want = _kernels.time_order_rows_first(order, offsets, t, valid)
    assert _kernels.times_rise(t, valid) == (want is not None)
    if want is None:
        assert got is None and kind == "not rising"
        return
    order2, offsets2, perm, grid2, grid_by_key = got
    for g, w in zip((order2, offsets2, perm), want):
        assert (g is None) == (w is None)
        if w is not None:
            assert g.dtype == w.dtype
            np.testing.assert_array_equal(g, w)
    by_key = _kernels.time_order(order, offsets, t, valid)
    got_by_key = _kernels.time_order_period(first, offsets, t, valid, by_key=True)
    np.testing.assert_array_equal(got_by_key[0], by_key)
    np.testing.assert_array_equal(got_by_key[1], offsets)
    for g, w in zip(got_by_key[2:], got[2:]):
        np.testing.assert_array_equal(g, w)
    for g, w in [(grid2, _kernels.roll_grid(t, valid, order2, offsets2)),
                 (grid_by_key, _kernels.roll_grid(t, valid, by_key, offsets))]:
        assert g.dtype == np.int64
        np.testing.assert_array_equal(g, w)
    if kind == "int32" and keys_in_order and n % P == 0:
        assert grid2.tolist() == [0, P]


def _panel(rng, n_dates, n_items, keys, nulls=False):
    item = np.tile(np.arange(n_items), n_dates)
    key = (np.arange(n_items) if keys == "in order" else rng.permutation(n_items) * 13 - 40)[item]
    n = len(item)
    x = rng.standard_normal(n).astype(np.float32)
    x[rng.random(n) < 0.05] = np.nan
    date = np.repeat(np.arange(n_dates, dtype=np.int32), n_items)
    df = pl.DataFrame({"key": key.astype(np.int32), "date": date, "x": x, "y": rng.standard_normal(n)})
    if nulls:
        df = df.with_columns(pl.when(pl.int_range(pl.len()) >= n - 5).then(None).otherwise(pl.col("date"))
                             .alias("date"))
    return df


@pytest.mark.parametrize("keys, nulls, n_dates, n_items", [
    ("in order", False, 12, 40), ("digests", False, 12, 40), ("digests", True, 12, 40),
    ("in order", True, 9, 37), ("digests", False, 7, 40), ("in order", False, 20, 3)])
def test_roll_on_a_period_grouping_is_the_roll_of_the_general_layout(keys, nulls, n_dates, n_items, rng):
    df = _panel(rng, n_dates, n_items, keys, nulls)
    mask = rng.random(df.height) < 0.8
    new = ({}, {})
    got = {(stat, m is None): Cohortix_master(df, ["key"], ["x"], "roll_" + stat, "date", 4, *new, "T0.key", {}, m)
           for stat in ("mean", "std", "median", "count", "rank") for m in (None, mask)}
    got["corr"] = Cohortix_master(df, ["key"], ["x", "y"], "roll_corr", "date", 5, *new, "T0.key", {}, None)
    got["agg"] = Cohortix_master(df, ["key"], ["x"], "agg_mean", None, None, *new, "T0.key", {}, mask)
    merge = (df, ["key"], "date", df.clone(), ["key"], "date", "x", "merge_roll_mean", 6)
    got["merge"] = OP_merge_master(*merge, {}, {}, {}, "T0.key", "T1.key", 1, 2)
    kept_by_key = ({}, {})
    by_key(df, "key", "date", "T1.key", kept_by_key)
    got["time order by key"] = kept_by_key[0]["time_order(T1.key, date)"]
    layout = layout_of(df, "key", "date", "T0.key", new)
    # the same rolls handed the general grouping, as a table whose keys repeat no period gets it
    old = general_caches(df, "key", "T0.key")
    for (what, out) in got.items():
        if what == "corr":
            want = Cohortix_master(df, ["key"], ["x", "y"], "roll_corr", "date", 5, *old, "T0.key", {}, None)
        elif what == "agg":
            want = Cohortix_master(df, ["key"], ["x"], "agg_mean", None, None, *old, "T0.key", {}, mask)
        elif what == "merge":
            want = OP_merge_master(*merge, *general_caches(df, "key", "T0.key", "T1.key"), {}, "T0.key", "T1.key",
                                   1, 2)
        elif what == "time order by key":
            want_by_key = general_caches(df, "key", "T1.key")
            by_key(df, "key", "date", "T1.key", want_by_key)
            want = want_by_key[0]["time_order(T1.key, date)"]
            assert len(out) == len(want) == 3 and out[1] == want[1]
            for g, w in [(out[0], want[0]), (out[2], want[2])]:
                assert g.dtype == w.dtype and not g.flags.writeable
                np.testing.assert_array_equal(g, w)
            continue
        else:
            stat, no_mask = what
            want = Cohortix_master(df, ["key"], ["x"], "roll_" + stat, "date", 4, *old, "T0.key", {},
                                   None if no_mask else mask)
        assert out.dtype == want.dtype
        np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32), err_msg=str(what))
    want_layout = layout_of(df, "key", "date", "T0.key", old)
    for g, w in [(layout.order, want_layout.order), (layout.offsets, want_layout.offsets),
                 (layout.grid, want_layout.grid)]:
        np.testing.assert_array_equal(g, w)
    entry, want_entry = new[0]["time_order(T0.key, date)"], old[0]["time_order(T0.key, date)"]
    assert len(entry) == len(want_entry) and entry[1] == want_entry[1]
    for g, w in [(entry[0], want_entry[0]), (entry[2], want_entry[2])] + list(zip(entry[3], want_entry[3])):
        assert (g is None) == (w is None)
        if g is not None:
            assert not g.flags.writeable
            np.testing.assert_array_equal(g, w)
    grouping, want_grouping = get_grouping(df, "key", "T0.key", *new), get_grouping(df, "key", "T0.key", *old)
    expect_period = n_dates >= 8  # fewer periods: the general grouping
    assert (grouping.period is not None) == expect_period and want_grouping.period is None
    for g, w in [(grouping.codes, want_grouping.codes), (grouping.order, want_grouping.order),
                 (grouping.offsets, want_grouping.offsets), (grouping.keys.to_numpy(), want_grouping.keys.to_numpy())]:
        np.testing.assert_array_equal(g, w)


def test_roll_over_a_period_grouping_lays_out_no_per_row_grouping(rng):
    df = _panel(rng, 12, 40, "digests")
    caches = ({}, {})
    Cohortix_master(df, ["key"], ["x"], "roll_mean", "date", 4, *caches, "T0.key", {}, None)
    grouping = caches[0]["T0.key"]
    assert grouping.period is not None and grouping._codes is None and grouping._order is None
    assert grouping.nbytes < 8 * 40 + 8 * 41 + 1


@pytest.mark.parametrize("change", ["key still periodic", "key no longer periodic", "time", "time not rising"])
def test_period_caches_are_rebuilt_when_a_column_changes_in_place(change, rng):
    df = _panel(rng, 12, 40, "digests")
    caches = ({}, {})
    Cohortix_master(df, ["key"], ["x"], "roll_mean", "date", 4, *caches, "T0.key", {}, None)
    key, date = df["key"].to_numpy().copy(), df["date"].to_numpy().copy()
    if change == "key still periodic":  # two items swap their keys: same rows, other bytes
        a, b = key[0], key[1]
        key[key == a], key[key == b] = -10**6, a
        key[key == -10**6] = b
    elif change == "key no longer periodic":
        key[-1] = key[-2]
    elif change == "time":
        date[date == 3] = 4
    else:
        date[100], date[101] = 11, 0
    df2 = df.with_columns(pl.Series("key", key), pl.Series("date", date))
    assert df2.height == df.height
    got = Cohortix_master(df2, ["key"], ["x"], "roll_mean", "date", 4, *caches, "T0.key", {}, None)
    fresh = Cohortix_master(df2, ["key"], ["x"], "roll_mean", "date", 4, {}, {}, "T0.key", {}, None)
    np.testing.assert_array_equal(got.view(np.uint32), fresh.view(np.uint32))
    assert (caches[0]["T0.key"].period is None) == (change == "key no longer periodic")


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("P, n", [(40_000, 8 * 40_000 + 123), (3, 3 * 50_000 + 1)])
@pytest.mark.parametrize("kind", ["int32", "some items off the dates", "late fall"])
def test_long_and_short_periods_on_several_threads(threads, P, n, kind, rng):
    # A long period is read in bands of positions, a short one in pieces of whole periods.
    x = np.resize(rng.permutation(P), n).astype(np.int32)
    t, valid = _times(rng, "int32" if kind == "late fall" else kind, P, n)
    if kind == "late fall":
        t[-2] = t[-1] + 1
    before = _kernels.get_n_jobs()
    _kernels.set_n_jobs(threads)
    try:
        first, offsets = _kernels.group_index_period(x)
        _, order, want_offsets = _kernels.group_index(x)
        got = _kernels.time_order_period(first, offsets, t, valid)
        want = _kernels.time_order_rows_first(order, offsets, t, valid)
    finally:
        _kernels.set_n_jobs(before)
    np.testing.assert_array_equal(offsets, want_offsets)
    assert (got is None) == (want is None) == (kind == "late fall")
    if want is not None:
        for g, w in zip(got[:3], want):
            np.testing.assert_array_equal(g, w)
        np.testing.assert_array_equal(got[3], _kernels.roll_grid(t, valid, want[0], want[1]))


def _run_layout(rng, n_groups, kind):
    """Keys in runs of random lengths (groups in shuffled key order) and times that rise
    within each run, in the representation _time_values gives."""
    sizes = rng.integers(12, 40, n_groups)
    sizes[rng.random(n_groups) < 0.5] = 24  # many neighbours of one length share their times
    keys = np.repeat(rng.permutation(n_groups) * 3 - 50, sizes).astype(np.int64)
    t = np.concatenate([np.arange(s) for s in sizes]).astype(np.int64) * 5
    valid = None
    if kind == "float":
        t = t.astype(np.float64) - 5.0
        t[t == 0] = -0.0
        t[np.flatnonzero(t == 5.0)[::3]] = 0.0
    elif kind == "int32":
        t = t.astype(np.int32)
    elif kind == "rising in row order":
        t = np.arange(len(keys), dtype=np.int64)
    elif kind == "a run falls":
        t[np.flatnonzero(np.diff(t) > 0)[3] + 1] -= 100
    elif kind == "NaN":
        t = t.astype(np.float64)
        t[7] = np.nan
    elif kind == "nulls":
        valid = np.ones(len(t), np.uint8)
        valid[5] = 0
    return keys, t, valid


@pytest.mark.parametrize("kind", ["int64", "int32", "float", "rising in row order", "a run falls", "NaN", "nulls"])
@pytest.mark.parametrize("threads", [1, 4])
def test_time_order_of_runs_is_the_one_of_the_general_sort(kind, threads, rng):
    keys, t, valid = _run_layout(rng, 300, kind)
    starts, offsets = _kernels.group_index_runs(keys)
    _, order, _ = _kernels.group_index(keys)
    assert _kernels.times_rise(t, valid) == (_kernels.time_order_rows_first(order, offsets, t, valid) is not None)
    before = _kernels.get_n_jobs()
    _kernels.set_n_jobs(threads)
    try:
        for shared in (False, True):
            got = _kernels.time_order_runs(starts, offsets, t, valid, shared=shared)
            want = _kernels.time_order(order, offsets, t, valid, shared=shared)
            if kind in ("a run falls", "NaN", "nulls"):
                assert got is None
                continue
            for g, w in zip(got if shared else [got], want if shared else [want]):
                assert (g is None) == (w is None)
                if w is not None:
                    assert g.dtype == w.dtype
                    np.testing.assert_array_equal(g, w)
            if shared and kind != "rising in row order":
                assert len(got[1]) > 0
    finally:
        _kernels.set_n_jobs(before)
    with pytest.raises(ValueError, match="time_order_runs: starts"):
        _kernels.time_order_runs(starts + len(keys), offsets, t, valid)


@pytest.mark.parametrize("stat", ["mean", "std", "median", "count"])
def test_roll_on_an_item_major_panel_is_the_roll_of_the_general_sort(stat, rng):
    n_items, n_dates = 30, 24
    date = np.tile(np.arange(n_dates, dtype=np.int32), n_items)
    df = pl.DataFrame({"key": np.repeat(rng.permutation(n_items) * 7 - 3, n_dates).astype(np.int32),
                       "date": date, "x": rng.standard_normal(n_items * n_dates).astype(np.float32)})
    df = df.head(df.height - 5)  # the last item is short
    mask = rng.random(df.height) < 0.7
    new = ({}, {})
    got = [Cohortix_master(df, ["key"], ["x"], "roll_" + stat, "date", 3, *new, "T0.key", {}, m) for m in (None, mask)]
    assert new[0]["T0.key"].starts is not None
    # the general grouping has no runs to lay the time order out from: it is sorted
    old = general_caches(df, "key", "T0.key")
    want = [Cohortix_master(df, ["key"], ["x"], "roll_" + stat, "date", 3, *old, "T0.key", {}, m) for m in (None, mask)]
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g.view(np.uint32), w.view(np.uint32))
    for cache_key in ("time_order(T0.key, date)", "roll_shared(T0.key, date)"):
        g, w = new[0].get(cache_key), old[0].get(cache_key)
        assert (g is None) == (w is None)
    np.testing.assert_array_equal(new[0]["time_order(T0.key, date)"][0], old[0]["time_order(T0.key, date)"][0])
    if "roll_shared(T0.key, date)" in old[0]:
        np.testing.assert_array_equal(new[0]["roll_shared(T0.key, date)"][1], old[0]["roll_shared(T0.key, date)"][1])
