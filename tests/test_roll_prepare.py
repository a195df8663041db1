"""A roll's layout is prepared by one kernel call: cold, whatever the row order; warm,
by none; and nothing goes into the caches unless that call returns."""
import numpy as np
import polars as pl
import pytest

from kestrova import _kernels
from kestrova.core.op import _numba
from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master

# Every kernel that builds a part of a roll's layout.
LAYOUT_KERNELS = ("group_index", "group_index_runs", "group_index_period", "group_csr", "group_runs_layout",
                  "group_period_layout", "times_rise", "time_order", "time_order_runs", "time_order_rows_first",
                  "time_order_period", "groups_by_first_row", "renumbering_may_grid", "group_segments", "roll_grid",
                  "roll_plan", "roll_shared", "roll_in_place_runs", "roll_moves", "roll_prepare",
                  "group_prepare")


@pytest.fixture
def layout_calls(monkeypatch):
    calls = []
    for name in LAYOUT_KERNELS:
        def spy(*args, _real=getattr(_kernels, name), _name=name, **kwargs):
            calls.append(_name)
            return _real(*args, **kwargs)
        monkeypatch.setattr(_numba._kernels, name, spy)
    _kernels.roll_prepare_calls()
    return calls


def panel(layout, rng, n_items=40, n_dates=50):
    item = np.repeat(np.arange(n_items), n_dates)
    date = np.tile(np.arange(n_dates), n_items)
    if layout == "date_major":
        rows = np.lexsort((item, date))
    elif layout == "shuffled":
        rows = rng.permutation(item.size)
    else:  # item_major, digest_keys, text_keys, times_with_nulls
        rows = np.lexsort((date, item))
    key = item[rows]
    if layout == "digest_keys":  # date-major rows, keys that sort apart from them
        rows = np.lexsort((item, date))
        key = (rng.permutation(n_items) * 7919 - 50_000)[item[rows]]
    df = pl.DataFrame({"key": key, "date": date[rows].astype(np.int32),
                       "x": rng.standard_normal(item.size).astype(np.float32)})
    if layout == "text_keys":
        df = df.with_columns(pl.col("key").cast(pl.Utf8))
    if layout == "times_with_nulls":
        df = df.with_columns(pl.when(pl.col("date") % 7 == 3).then(None).otherwise(pl.col("date")).alias("date"))
    return df


LAYOUTS = ["item_major", "date_major", "shuffled", "digest_keys", "text_keys", "times_with_nulls"]


def roll(df, stat, caches, col_time="date", k=5):
    return Cohortix_master(df, ["key"], ["x"], "roll_" + stat, col_time, k, *caches, "T0.key", {}, None)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_cold_roll_makes_one_layout_call_and_a_warm_one_none(layout, layout_calls, rng):
    df = panel(layout, rng)
    want = {stat: roll(df, stat, ({}, {})) for stat in ("mean", "std")}
    layout_calls.clear()
    _kernels.roll_prepare_calls()
    caches = ({}, {})
    got = roll(df, "mean", caches)
    assert layout_calls == ["roll_prepare"] and _kernels.roll_prepare_calls() == 1
    layout_calls.clear()
    again = roll(df, "std", caches)
    assert layout_calls == [] and _kernels.roll_prepare_calls() == 0
    np.testing.assert_array_equal(got.view(np.uint32), want["mean"].view(np.uint32))
    np.testing.assert_array_equal(again.view(np.uint32), want["std"].view(np.uint32))
    # the same table's shifted merge_roll takes the layout the roll left
    args = (df, ["key"], "date", df, ["key"], "date", "x", "merge_roll_mean", 5)
    shifted = OP_merge_master(*args, *caches, {}, "T0.key", "T0.key", 1, 1)
    assert layout_calls == []
    layout_calls.clear()
    np.testing.assert_array_equal(shifted.view(np.uint32),
                                  OP_merge_master(*args, {}, {}, {}, "T0.key", "T0.key", 1, 1).view(np.uint32))
    assert layout_calls == ["roll_prepare"]


def test_a_kept_grouping_with_a_new_time_column_makes_one_call(layout_calls, rng):
    df = panel("shuffled", rng)
    df = df.with_columns((pl.col("date") * 3 + (pl.col("key") % 2)).alias("later"))
    caches = ({}, {})
    roll(df, "mean", caches)
    grouping = caches[0]["T0.key"]
    layout_calls.clear()
    got = roll(df, "mean", caches, col_time="later", k=9)
    assert layout_calls == ["roll_prepare"] and caches[0]["T0.key"] is grouping
    np.testing.assert_array_equal(got.view(np.uint32), roll(df, "mean", ({}, {}), col_time="later", k=9)
                                  .view(np.uint32))


def test_a_failed_layout_call_leaves_every_cache_as_it_was(monkeypatch, rng):
    df = panel("digest_keys", rng)
    caches = ({}, {})
    roll(df, "mean", caches)
    before = [dict(c) for c in caches]
    rewritten = df.with_columns(pl.Series("key", df["key"].to_numpy()[::-1].copy()))

    def fail(*args, _real=_kernels.roll_prepare, **kwargs):
        _real(*args, **kwargs)  # the whole layout built, then lost
        raise RuntimeError("injected")

    monkeypatch.setattr(_numba._kernels, "roll_prepare", fail)
    with pytest.raises(RuntimeError, match="injected"):
        roll(rewritten, "std", caches)
    for cache, saved in zip(caches, before):
        assert cache.keys() == saved.keys() and all(cache[k] is saved[k] for k in saved)
    monkeypatch.undo()
    np.testing.assert_array_equal(roll(rewritten, "std", caches).view(np.uint32),
                                  roll(rewritten, "std", ({}, {})).view(np.uint32))


@pytest.mark.parametrize("layout", ["item_major", "date_major", "shuffled", "text_keys"])
def test_agg_builds_its_grouping_in_one_call_and_a_roll_then_takes_it(layout, layout_calls, rng):
    df = panel(layout, rng)
    caches = ({}, {})
    Cohortix_master(df, ["key"], ["x"], "agg_mean", None, None, *caches, "T0.key", {}, None)
    # (agg lays out the codes of groups kept by their period when it needs them)
    assert [c for c in layout_calls if c != "group_period_layout"] == ["group_prepare"]
    layout_calls.clear()
    Cohortix_master(df, ["key"], ["x"], "gp_std", None, None, *caches, "T0.key", {}, None)
    assert layout_calls == []
    roll(df, "mean", caches)  # the kept grouping: the time order and plan in one call
    assert layout_calls == ["roll_prepare"]


def test_kept_arrays_of_the_wrong_kind_are_refused_by_name():
    t = np.arange(6, dtype=np.int32)
    offsets = np.array([0, 3, 6], np.int64)
    order = np.arange(6, dtype=np.int32)
    grouping = (None, order, offsets, None, None)
    with pytest.raises(TypeError, match="roll_prepare: grouping: offsets"):
        _kernels.roll_prepare(None, None, -1, (None, order, offsets.astype(np.int32), None, None), t, None, None)
    with pytest.raises(ValueError, match="roll_prepare: grouping: offsets: must not be empty"):
        _kernels.roll_prepare(None, None, -1, (None, order, offsets[:0], None, None), t, None, None)
    with pytest.raises(ValueError, match="roll_prepare: key"):
        _kernels.roll_prepare(None, None, -1, None, t, None, None)
    with pytest.raises(ValueError, match="roll_prepare: time_order: order"):
        _kernels.roll_prepare(None, None, -1, grouping, t, None, (None, None, ()))
    with pytest.raises(IndexError, match="roll_prepare: grid"):
        _kernels.roll_prepare(None, None, -1, grouping, t, None, (order.astype(np.int64), np.array([0, 5]), ()))


def test_kept_arrays_come_back_as_themselves_and_a_shared_one_as_one_array(rng):
    """The caches tell what belongs together by identity (the offsets of a grouping, the
    order its plan was made for), so the arrays roll_prepare hands back must be the very
    arrays it was given, and one array wherever the layout and the kept entry share one."""
    # item-major runs of rows: the order by key, kept with its grid
    key = np.repeat(np.arange(30, dtype=np.int64), 40)[::-1].copy()
    t = np.tile(np.arange(40, dtype=np.int32), 30)
    cold = _kernels.roll_prepare(key, None, -1, None, t, None, None, by_key=True)
    codes, order, offsets, starts, period = cold["grouping"]
    assert starts is not None and codes is None and order is None
    entry = cold["time_order"]
    assert cold["layout"][0] is entry[0] and cold["layout"][1] is offsets and cold["layout"][2] is entry[1]
    warm = _kernels.roll_prepare(None, None, -1, cold["grouping"], t, None, entry)
    assert warm["grouping"][2] is offsets and warm["grouping"][3] is starts
    assert warm["time_order"][0] is entry[0] and warm["time_order"][1] is entry[1]
    assert warm["layout"][0] is entry[0] and warm["layout"][2] is entry[1]

    # date-major rows, keys that sort apart from them: kept renumbered by first row
    ids = rng.permutation(200).astype(np.int64) * 7919
    key, t = np.tile(ids, 20), np.repeat(np.arange(20, dtype=np.int32), 200)
    cold = _kernels.roll_prepare(key, None, -1, None, t, None, None)
    renumbered = cold["time_order"][2]
    assert len(renumbered) == 4 and cold["layout"][0] is renumbered[0] and cold["layout"][2] is renumbered[2]
    warm = _kernels.roll_prepare(None, None, -1, cold["grouping"], t, None, cold["time_order"])
    assert not warm["time_order_changed"] and warm["time_order"][2] is renumbered
    assert all(a is b for a, b in zip(warm["layout"], renumbered[:3]))
    by_key = _kernels.roll_prepare(None, None, -1, cold["grouping"], t, None, cold["time_order"], by_key=True)
    assert by_key["layout"][1] is cold["grouping"][2] and by_key["time_order"][2] is renumbered

    # the codes of a dense rank are kept as the grouping's codes
    ranked = np.repeat(np.arange(3, dtype=np.int32), 4)
    assert _kernels.group_prepare(ranked, None, 3)[0] is ranked
