"""Grouping of one key column, its cache, and the agg/gp statistics against pandas."""
import datetime

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova as ks
from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master, _ranked_codes, get_grouping

from _layouts import by_key, layout_of

ONE_COLUMN = ["mean", "std", "var", "min", "max", "sum", "count", "nonan", "nan",
              "median", "skew", "kurt"]
TWO_COLUMNS = ["corr", "cov", "beta"]


def _call(df, op, cols, key="k", mask=None, caches=None, name="T0.k", col_time=None, k=None):
    d1, d2 = caches if caches is not None else ({}, {})
    a_keys = {}
    out = Cohortix_master(df, [key], cols, op, col_time, k, d1, d2, name, a_keys, mask)
    return out, a_keys


def _numpy_groups_by_first_row(order, offsets):
    """Reference renumbering: groups in the stable order of their first positions."""
    first = order[offsets[:-1]]
    if len(first) < 2 or bool(np.all(first[1:] > first[:-1])):
        return None
    perm = np.argsort(first, kind="stable")
    pieces = [order[offsets[g]:offsets[g + 1]] for g in perm]
    return np.concatenate(pieces), np.concatenate([[0], np.cumsum(np.diff(offsets)[perm])]), perm


@pytest.mark.parametrize("case", ["unequal", "one_row_groups", "one_group", "empty", "in_order", "ties",
                                  "large"])
def test_groups_by_first_row_against_numpy(case, rng):
    # The renumbered order copies each group's positions as they are, groups ordered by
    # their first position; the inverse numbering takes it back to the order it came from.
    n_groups = {"one_group": 1, "empty": 0, "large": 3000}.get(case, 40)
    if case == "one_row_groups":
        sizes = np.ones(n_groups, np.int64)
    elif case == "large":
        sizes = rng.integers(1, 400, n_groups)
    else:
        sizes = rng.integers(1, 30, n_groups) if n_groups else np.zeros(0, np.int64)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    order = rng.permutation(n).astype(np.int64)
    if case == "in_order":
        order = np.arange(n, dtype=np.int64)
    if case == "ties":  # positions repeated across groups: ties keep the old group order
        order = rng.integers(0, 5, n).astype(np.int64)
    want = _numpy_groups_by_first_row(order, offsets)
    got = _kernels.groups_by_first_row(order, offsets)
    if want is None:
        assert got is None
        return
    for g, w in zip(got, want):
        assert g.dtype == np.int64
        np.testing.assert_array_equal(g, w)
    order2, offsets2, perm = got
    back, offsets_back = _kernels.group_segments(order2, offsets2, np.argsort(perm))
    np.testing.assert_array_equal(back, order)
    np.testing.assert_array_equal(offsets_back, offsets)


def test_groups_by_first_row_refuses_bad_layouts():
    order = np.arange(6, dtype=np.int64)[::-1].copy()
    for offsets, match in (([0, 2, 2, 6], "every group must hold a position"), ([0, 4, 3, 6], "must not decrease"),
                           ([0, 2, 5], "must run from 0 to the row count")):
        for name in ("groups_by_first_row", "renumbering_may_grid"):
            with pytest.raises(ValueError, match=name + ": offsets: " + match):
                getattr(_kernels, name)(order, np.array(offsets, np.int64))
    offsets = np.array([0, 2, 4, 6], np.int64)
    for name in ("groups_by_first_row", "renumbering_may_grid"):
        with pytest.raises(TypeError, match=name + ": order"):
            getattr(_kernels, name)(order.astype(np.int32), offsets)
    for perm in ([0, 0, 1], [0, 1, 3]):
        with pytest.raises(ValueError, match="perm: must name every group once"):
            _kernels.group_segments(order, offsets, np.array(perm, np.int64))
    with pytest.raises(ValueError, match="group_segments: perm"):
        _kernels.group_segments(order, offsets, np.array([0, 1], np.int64))


def _item_time_order(item_of_row, n_items, n_dates):
    """The time order by item of a panel whose row r holds item item_of_row[r] (each item
    on n_dates rows, its dates in row order): (order, offsets)."""
    order = np.argsort(item_of_row, kind="stable").astype(np.int64)
    return order, np.arange(n_items + 1, dtype=np.int64) * n_dates


@pytest.mark.parametrize("layout", ["date_major_digest", "shuffled", "chain_31", "chain_32", "chain_32_one_short",
                                    "chain_32_one_apart", "in_order", "one_group"])
def test_renumbering_may_grid_is_exactly_whether_its_grid_can_hold_a_row(layout, rng):
    # With one time at every row the times cut no grid run: the grid of the renumbered
    # order holds a row exactly where the rows alone allow it.
    n_items, n_dates = 96, 6
    item = np.tile(rng.permutation(n_items), n_dates)  # date-major, items keyed apart from their rows
    if layout == "shuffled":
        item = item[rng.permutation(item.size)]
    elif layout.startswith("chain"):
        # date-major blocks of 32 (or 31) items side by side, the other items shuffled in between
        lanes = 31 if layout == "chain_31" else 32
        rest = np.setdiff1d(np.arange(n_items), item[:lanes])
        blocks = [np.r_[item[:lanes], rng.permutation(np.tile(rest, 1))] for _ in range(n_dates)]
        item = np.concatenate(blocks)
    elif layout == "in_order":
        item = np.tile(np.arange(n_items), n_dates)
    order, offsets = _item_time_order(item, n_items, n_dates)
    if layout == "chain_32_one_short":  # the last lane of the block loses its last date to the next item
        last = item[31]
        offsets = offsets.copy()
        offsets[last + 1] -= 1
    elif layout == "chain_32_one_apart":  # one lane's last row is not beside the lane before
        g = item[20]
        order = order.copy()
        order[offsets[g + 1] - 1] += 1 if order[offsets[g + 1] - 1] + 1 < order.size else -1
        order = np.ascontiguousarray(order)
    if layout == "one_group":
        order, offsets = np.arange(12, dtype=np.int64), np.array([0, 12], np.int64)
    renumbered = _kernels.groups_by_first_row(order, offsets)
    t = np.zeros(order.size)
    holds = renumbered is not None and _kernels.roll_grid(t, None, renumbered[0], renumbered[1]).size > 0
    assert _kernels.renumbering_may_grid(order, offsets) == holds
    assert holds == (layout in ("date_major_digest", "chain_32"))


def _grid_rows(grid, offsets):
    return int(sum(offsets[b] - offsets[a] for a, b in np.asarray(grid).reshape(-1, 2)))


def test_roll_on_a_shuffled_panel_caches_the_order_by_key_without_renumbering(rng):
    # Renumbering the groups of a shuffled panel by their first rows lays out no grid: the
    # entry keeps the order by key; a reversed date-major panel gets its renumbered order.
    # The renumbering is worked out here in full from the order by key (no probe to cut it
    # short) and must be kept exactly where it lays out more rows as a grid.
    df = _digest_keyed_panel(rng, n_dates=20, n_items=64)
    shuffled = df[rng.permutation(df.height)]
    reversed_ = df.with_columns(pl.Series("date", df["date"].to_numpy()[::-1].copy()))
    for frame, renumbered in ((shuffled, False), (reversed_, True)):
        caches = ({}, {})
        out = Cohortix_master(frame, ["key"], ["x"], "roll_mean", "date", 5, *caches, "T0.key", {}, None)
        entry = caches[0]["time_order(T0.key, date)"]
        by_key_ = layout_of(frame, "key", "date", "T0.key", ({}, {}), by_key=True)
        order, offsets, grid, (t, valid) = by_key_.order, by_key_.offsets, by_key_.grid, by_key_.times
        full = _kernels.groups_by_first_row(order, offsets)
        grid2 = _kernels.roll_grid(t, valid, full[0], full[1])
        assert (_grid_rows(grid2, full[1]) > _grid_rows(grid, offsets)) == renumbered
        assert len(entry) == 4 and bool(entry[3]) == renumbered
        if renumbered:
            assert entry[0] is None
            for g, w in zip(entry[3], (full[0], full[1], grid2, full[2])):
                np.testing.assert_array_equal(g, w)
        else:
            np.testing.assert_array_equal(entry[0], order)
            np.testing.assert_array_equal(entry[2], grid)
        # the windows do not depend on how the groups are numbered
        want = by_key_.roll("mean", frame["x"].to_numpy(), None, 5, None)
        np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))


def _digest_keyed_panel(rng, n_dates=30, n_items=80):
    """A date-major panel whose item keys sort apart from their rows (as digests do)."""
    item = np.tile(np.arange(n_items), n_dates)
    label = rng.permutation(n_items).astype(np.int64) * 7919 - 50_000
    return pl.DataFrame({"key": label[item], "date": np.repeat(np.arange(n_dates, dtype=np.int32), n_items),
                         "x": rng.standard_normal(n_dates * n_items)})


def test_renumbered_time_order_takes_the_place_of_the_order_by_key(rng):
    from kestrova.core.op._numba_merge_roll import OP_merge_master

    df = _digest_keyed_panel(rng)
    caches = ({}, {})
    got = Cohortix_master(df, ["key"], ["x"], "roll_std", "date", 5, *caches, "T0.key", {}, None)
    entry = caches[0]["time_order(T0.key, date)"]
    assert entry[0] is None and len(entry[3]) == 4
    order2, offsets2, grid2, perm = entry[3]
    assert not any(a.flags.writeable for a in entry[3])
    # The order by key is laid out again when asked for, as a fresh build gives it, and
    # the entry stays as it is.
    fresh = by_key(df, "key", "date", "T0.key", ({}, {}))[0]
    again = by_key(df, "key", "date", "T0.key", caches)[0]
    np.testing.assert_array_equal(again, fresh)
    assert not again.flags.writeable and caches[0]["time_order(T0.key, date)"] is entry
    # Rolls within the table take the renumbered order; a merge_roll of two tables matches
    # groups by key on the order laid out again: both as with fresh caches.
    again = Cohortix_master(df, ["key"], ["x"], "roll_std", "date", 5, *caches, "T0.key", {}, None)
    np.testing.assert_array_equal(again.view(np.uint32), got.view(np.uint32))
    args = (df, ["key"], "date", df.clone(), ["key"], "date", "x", "merge_roll_mean", 6)
    names = ("T0.key", "T1.key", 1, 2)
    np.testing.assert_array_equal(OP_merge_master(*args, *caches, {}, *names).view(np.uint32),
                                  OP_merge_master(*args, {}, {}, {}, *names).view(np.uint32))
    assert caches[0]["time_order(T0.key, date)"] is entry


@pytest.mark.parametrize("layout", ["digest_keys", "some_neighbours", "no_grid", "times_not_rising",
                                    "times_with_nulls", "keys_in_order"])
def test_roll_layout_built_renumbered_equals_the_one_from_the_order_by_key(layout, rng):
    # Times that rise in row order let the renumbered entry be built without the order by
    # key; it must equal the entry worked out from that order, whatever the layout.
    df = _digest_keyed_panel(rng, n_dates=12, n_items=40)
    key = df["key"].to_numpy().copy()
    if layout == "some_neighbours":  # two items keyed in row order sit side by side by key too
        key[key == key[0]], key[key == key[1]] = -10**9, -10**9 + 1
    elif layout == "no_grid":  # no two items share their dates: no grid in any order
        df = df.with_columns(pl.Series("date", np.arange(df.height, dtype=np.int32)))
        key = -np.tile(np.arange(40), 12)
    elif layout == "times_not_rising":
        df = df.with_columns(pl.Series("date", df["date"].to_numpy()[::-1].copy()))
    elif layout == "keys_in_order":
        key = np.tile(np.arange(40), 12)
    df = df.with_columns(pl.Series("key", key))
    if layout == "times_with_nulls":  # the last rows have no time: they still come last
        df = df.with_columns(pl.when(pl.int_range(pl.len()) >= df.height - 7).then(None).otherwise(pl.col("date"))
                             .alias("date"))
    ref = ({}, {})
    layout_of(df, "key", "date", "T0.key", ref, by_key=True)
    layout_of(df, "key", "date", "T0.key", ref)  # renumbered from the order by key just kept
    new = ({}, {})
    layout_of(df, "key", "date", "T0.key", new)
    want, got = ref[0]["time_order(T0.key, date)"], new[0]["time_order(T0.key, date)"]
    assert len(got) == len(want) == 4 and got[1] == want[1] and len(got[3]) == len(want[3])
    grid = got[2]
    if grid is None:  # left to be worked out with the order by key, which lays out no more rows
        assert got[0] is None and got[3][2].tolist() == [0, 40]
        grid = layout_of(df, "key", "date", "T0.key", new, by_key=True).grid
        assert new[0]["time_order(T0.key, date)"] is got
    for g, w in [(got[0], want[0]), (grid, want[2])] + list(zip(got[3], want[3])):
        assert (g is None) == (w is None)
        if g is not None:
            assert g.dtype == w.dtype and not g.flags.writeable
            np.testing.assert_array_equal(g, w)
    if layout in ("digest_keys", "some_neighbours", "times_with_nulls"):
        assert got[0] is None and got[3][2].size  # the renumbered order lays out the grid


def test_failed_roll_leaves_the_renumbered_caches_as_they_were(rng, monkeypatch):
    from kestrova.core.Tabulon import Tabulon
    from kestrova.core.op import _numba

    df = _digest_keyed_panel(rng)
    dm = Tabulon(df)
    dm.fe_go(["roll(mean, key, x, date, 5)"], verbose=0)
    assert dm.idxer.idx_all_DICT["time_order(T0.key, date)"][0] is None
    # keys rewritten: the grouping, time order and renumbering are built anew, then the
    # kernel fails
    dm.set_by_col("key", df["key"].to_numpy()[::-1].copy())
    before = [dict(c) for c in dm.idxer.get_DICT()]

    def fail(*args):
        raise RuntimeError("injected")

    monkeypatch.setattr(_numba._kernels, "roll_stat_int", fail)
    with pytest.raises(RuntimeError, match="injected"):
        dm.fe_go(["roll(std, key, x, date, 5)"], verbose=0)
    for cache, saved in zip(dm.idxer.get_DICT(), before):
        assert cache.keys() == saved.keys() and all(cache[k] is saved[k] for k in saved)


# ---- grouping ---------------------------------------------------------------------------

def _keys_table():
    day = datetime.date(2024, 1, 1)
    return {
        "int_nulls": pl.Series("k", [5, -3, None, 5, 0, -3, None, 7], dtype=pl.Int32),
        "int64_wide": pl.Series("k", [2**62, -2**62, 17, 2**62, 17, -5], dtype=pl.Int64),
        "uint64_big": pl.Series("k", [2**64 - 1, 0, 2**63, 0, 2**64 - 1], dtype=pl.UInt64),
        "float": pl.Series("k", [1.5, float("nan"), -0.0, None, 0.0, -2.5, float("nan"), 1e300]),
        "text": pl.Series("k", ["b", "a", None, "ab", "b", "", None]),
        "date": pl.Series("k", [day, None, day - datetime.timedelta(days=400), day]),
        "bool": pl.Series("k", [True, None, False, True]),
        "all_null": pl.Series("k", [None, None, None], dtype=pl.Int64),
        "empty": pl.Series("k", [], dtype=pl.Int64),
    }


def _expected_groups(s):
    """Python-side grouping: distinct keys ascending, NaN after numbers, null last."""
    vals = s.to_list()

    def norm(v):
        if isinstance(v, float):
            return ("nan",) if v != v else (0.0 if v == 0 else v)
        return v

    distinct = sorted({norm(v) for v in vals if v is not None},
                      key=lambda v: (1, 0) if v == ("nan",) else (0, v))
    index = {v: i for i, v in enumerate(distinct)}
    null_code = len(distinct)
    codes = [null_code if v is None else index[norm(v)] for v in vals]
    return np.array(codes, dtype=np.int64), len(distinct) + (1 if None in vals else 0)


@pytest.mark.parametrize("case", list(_keys_table()))
def test_grouping_of_key_types(case):
    s = _keys_table()[case]
    g = get_grouping(pl.DataFrame({"k": s}), "k", "T0.k", {}, {})
    codes, n_groups = _expected_groups(s)
    assert g.n_groups == n_groups
    np.testing.assert_array_equal(g.codes, codes)
    assert g.codes.dtype == np.int32
    np.testing.assert_array_equal(g.order, np.argsort(codes, kind="stable"))
    np.testing.assert_array_equal(g.offsets, np.r_[0, np.cumsum(np.bincount(codes, minlength=n_groups))])
    # keys[codes] gives every row's own key back (nulls to the last group)
    back = g.keys.gather(g.codes)
    assert back.is_null().to_list() == s.is_null().to_list()
    if case == "float":
        assert back.fill_null(0).fill_nan(-9).to_list() == [abs(v) if v == 0 else v for v in
                                                            s.fill_null(0).fill_nan(-9).to_list()]
    else:
        assert back.drop_nulls().to_list() == s.drop_nulls().to_list()


def _enum_ranks(s):
    """Text codes the frame library's way: each text's place among the sorted distinct
    texts, nulls after them."""
    distinct = s.unique().drop_nulls().sort()
    return s.cast(pl.Enum(distinct)).to_physical().fill_null(len(distinct)).cast(pl.Int32).to_numpy()


def _random_texts(rng, n_distinct):
    """Distinct texts of every kind a view holds: empty, inline (up to 12 bytes), long
    ones in the data buffers, non-ASCII, a NUL inside, and texts that begin others."""
    alphabet = list("ab\x00zé日😀") + ["x" * 5]
    texts = {"", "a", "ab", "ab\x00", "abc" * 4, "abc" * 4 + "d", "p" * 40, "p" * 40 + "\x00", "é" * 7}
    while len(texts) < n_distinct:
        texts.add("".join(rng.choice(alphabet, size=rng.integers(1, 12))))
    return pl.Series(sorted(texts))


@pytest.mark.parametrize("layout", ["runs", "shuffled", "mostly_distinct", "chunks", "sliced_chunks", "all_null"])
def test_text_key_codes_equal_the_frame_librarys_ranks(layout, rng):
    # Codes read from the view buffers equal the ranks the frame library gives, row for
    # row: runs of one text (each row's view compared with the row before), rows out of
    # order, more distinct texts than one block sees, and columns in several chunks.
    n = 300_000
    pool = _random_texts(rng, 150_000 if layout == "mostly_distinct" else 500)
    if layout == "runs":  # item-major: runs of one text, null runs among them
        s = pool.gather(np.repeat(rng.permutation(len(pool)), n // len(pool)))
        s = s.scatter(np.arange(1000, 1600), None)
    else:
        s = pool.gather(rng.integers(0, len(pool), n)).scatter(rng.choice(n, 3000, replace=False), None)
    if layout in ("chunks", "sliced_chunks"):
        parts = [s[:70_000], s[70_000:70_001], s[70_001:200_000], s[:0], s[200_000:]]
        if layout == "sliced_chunks":  # chunks that start inside their buffers and bitmaps
            parts = [s.slice(3, 100_003), s.slice(13, 7), s.slice(100_021, 199_979)]
        s = pl.concat(parts, rechunk=False)
        assert s.n_chunks() > 1
    if layout == "all_null":
        s = pl.Series([None] * 1000, dtype=pl.String)
    want = _enum_ranks(s)
    for n_jobs in (1, 3, 8):
        ks.set_numba_n_jobs(n_jobs)
        try:
            got = _ranked_codes(s)
        finally:
            ks.set_numba_n_jobs(-1)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, want, err_msg="%d threads" % n_jobs)


def test_text_view_codes_ignore_the_padding_of_inline_texts():
    # "ab" twice, padded with zeros and with other bytes, between two other texts: the
    # padding is not part of the text, whatever a producer left there.
    views = np.zeros((4, 16), np.uint8)
    views[:, 0] = [2, 2, 3, 2]
    views[:, 4:7] = np.frombuffer(b"ab\0ab\xffabcab\0", np.uint8).reshape(4, 3)
    views[1, 7:] = 0xEE
    views[3, 7:] = 0x01
    codes, n = _kernels.text_view_codes([(views.reshape(-1), None, 0, 4, [])])
    assert n == 2
    np.testing.assert_array_equal(codes, [0, 0, 1, 0])


def _view(length, buffer=0, offset=0):
    return np.array([length, 0, buffer, offset], np.int32).view(np.uint8)


@pytest.mark.parametrize("chunk, error", [
    ((_view(20, buffer=1), None, 0, 1, [np.zeros(64, np.uint8)]), "outside its data buffers"),
    ((_view(20, offset=50), None, 0, 1, [np.zeros(64, np.uint8)]), "outside its data buffers"),
    ((_view(-3), None, 0, 1, []), "negative length"),
    ((_view(2), None, 0, 2, []), "fewer than 16 bytes"),
    ((np.tile(_view(2), 9), np.zeros(1, np.uint8), 5, 4, []), "fewer bits than rows"),
    ((_view(2), None, -1, 1, []), "must not be negative"),
])
def test_text_view_codes_reads_nothing_outside_the_buffers(chunk, error):
    with pytest.raises(ValueError, match=error):
        _kernels.text_view_codes([chunk])


@pytest.mark.parametrize("distinct", ["few", "mostly"])
@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_wide_range_codes_against_numpy(distinct, dtype, rng):
    # keys spread over a wide range are hashed while few are distinct, sorted when most are
    n = 200_000
    pool = rng.integers(-2**27, 2**27, size=300 if distinct == "few" else 4 * n)
    values = rng.choice(pool, size=n).astype(dtype)
    if dtype == np.float64:
        values[rng.random(n) < 0.01] = np.nan
        values[:2] = [-0.0, 0.0]
    s = pl.Series("k", values).scatter(rng.choice(n, 500, replace=False), None)
    g = get_grouping(pl.DataFrame({"k": s}), "k", "T0.k", {}, {})
    present = s.drop_nulls().fill_nan(np.inf).to_numpy() + 0.0  # NaN sorts last, -0.0 is 0.0
    uniq = np.unique(present)
    codes = np.full(n, len(uniq))
    codes[~s.is_null().to_numpy()] = np.searchsorted(uniq, present)
    np.testing.assert_array_equal(g.codes, codes)
    assert g.n_groups == len(uniq) + 1
    np.testing.assert_array_equal(g.order, np.argsort(codes, kind="stable"))


def test_cache_reused_and_rebuilt_when_stale(rng):
    keys = rng.integers(0, 50, 1003)       # 8024 bytes: the last rows sit in a short tail
    keys[-2:] = [1, 2]
    df = pl.DataFrame({"k": keys, "v": rng.normal(size=1003)})
    d1, d2 = {}, {}
    g1 = get_grouping(df, "k", "T0.k", d1, d2)
    assert d1["T0.k"] is g1 and d2["T0.k"] is g1.offsets
    assert get_grouping(df, "k", "T0.k", d1, d2) is g1

    stale_frames = {
        "sorted": df.sort("k"),
        "rewritten": df.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(999)
                                     .otherwise(pl.col("k")).alias("k")),
        "fewer rows": df.head(999),
        "last two rows swapped": df[list(range(1001)) + [1002, 1001]],
        "retyped": df.with_columns(pl.col("k").cast(pl.Float64)),
    }
    for label, other in stale_frames.items():
        g = get_grouping(other, "k", "T0.k", d1, d2)
        assert g is not g1, label
        np.testing.assert_array_equal(g.keys.gather(g.codes).to_numpy(), other["k"].to_numpy())
        # an agg through the same cache follows the new frame, never the old grouping
        out, _ = _call(other, "agg_max", ["k"], caches=(d1, d2))
        np.testing.assert_array_equal(out, other["k"].to_numpy().astype(np.float32), err_msg=label)
        get_grouping(df, "k", "T0.k", d1, d2)


def test_cached_grouping_memory_is_8_bytes_per_row(rng):
    n = 200_000
    df = pl.DataFrame({"k": rng.integers(0, 1000, n)})
    d1, d2 = {}, {}
    g = get_grouping(df, "k", "T0.k", d1, d2)
    per_row = (g.codes.nbytes + g.order.nbytes) / n
    assert per_row == 8
    assert g.nbytes <= 8 * n + 8 * (g.n_groups + 1)


def test_grouping_arrays_share_one_block_that_outlives_either(rng):
    # Building a grouping is one result for the block cache: no block of its size is made
    # ready ahead (as for columns being kept), and order stays intact once codes is gone.
    import time

    n = 2_000_000  # codes and order past the size of recycled results
    keys = rng.integers(0, 5000, n).astype(np.int32)
    periodic = np.tile(np.arange(5000, dtype=np.int32), n // 5000)
    want_order = np.argsort(keys, kind="stable")
    for build in (lambda: _kernels.group_index(keys, None)[:2],
                  lambda: _kernels.group_period_layout(*_kernels.group_index_period(periodic, None))):
        _kernels.group_index(keys[: n // 2], None)  # a result of another size comes between
        _kernels._clear_result_cache()
        codes, order = build()
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            assert _kernels._result_cache_bytes() == 0
            time.sleep(0.01)
        del codes, order
    codes, order, _ = _kernels.group_index(keys, None)
    del codes
    _kernels.group_index(keys[::-1].copy(), None)  # takes any block freed meanwhile
    np.testing.assert_array_equal(order, want_order)


def test_time_order_sorts_within_groups_and_is_cached(rng):
    n = 5000
    t = rng.integers(0, 40, n).astype(np.float64)
    t[rng.random(n) < 0.05] = np.nan
    df = pl.DataFrame({"k": rng.integers(0, 30, n), "t": t})
    d1, d2 = {}, {}
    order, offsets, tt = by_key(df, "k", "t", "T0.k", (d1, d2))
    g = d1["T0.k"]
    t_key = np.where(np.isnan(t), np.inf, t)
    nan_last = np.isnan(t).astype(np.int64)
    expected = np.lexsort((np.arange(n), t_key, nan_last, g.codes))
    np.testing.assert_array_equal(order, expected)
    assert order.dtype == np.int64 and offsets is g.offsets
    np.testing.assert_array_equal(tt, t)
    cached = [v for key, v in d1.items() if key != "T0.k"]
    assert len(cached) == 1 and "T0.k" in d1  # the bare name still holds the grouping
    assert by_key(df, "k", "t", "T0.k", (d1, d2))[0] is order
    # a rewritten time column gives a fresh order
    df2 = df.with_columns(pl.col("t") * -1)
    order2 = by_key(df2, "k", "t", "T0.k", (d1, d2))[0]
    assert order2 is not order


def _lexsort_time_order(codes, t, valid):
    """The reference time order: by group, rows with a time by time, then the rest, each
    part in row order."""
    missing = np.isnan(t) if t.dtype.kind == "f" else ~valid.astype(bool) if valid is not None else np.zeros(len(t), bool)
    key = np.where(missing, 0, t)
    return np.lexsort((np.arange(len(t)), key, missing, codes))


def _time_case(layout, times, n, rng):
    """(keys, t, valid) of n rows: `layout` says how rows lie (time order as a whole, by
    key then time, time order within each key only, none), `times` the time column."""
    keys = rng.integers(0, max(1, n // 40), n).astype(np.int32)
    valid = None
    if times == "float_whole":
        t = rng.integers(-300, 300, n).astype(np.float64)
        t[rng.random(n) < 0.05] = -0.0
    elif times == "float_frac":
        t = rng.standard_normal(n) * 1e3
        t[rng.random(n) < 0.02] = np.inf
    elif times == "int64_wide":
        t = rng.choice(np.array([np.iinfo(np.int64).min, -1, 0, 7, np.iinfo(np.int64).max]), n)
    else:
        t = rng.integers(-5000, 5000, n).astype(np.int32 if times == "int32" else np.int64)
    if t.dtype.kind == "f":
        t[rng.random(n) < 0.05] = np.nan
    elif rng.random() < 0.7:
        valid = (rng.random(n) > 0.05).view(np.uint8)
    if layout == "time_sorted":  # sorted as a whole; rows without a time last
        t = np.sort(t)
        if valid is not None:
            valid = np.sort(valid)[::-1].copy()
    elif layout == "key_then_time":
        keys = np.sort(keys)
        for g in np.unique(keys):
            sel = keys == g
            t[sel] = np.sort(t[sel])
    elif layout == "within_key":
        for g in np.unique(keys):
            sel = keys == g
            t[sel] = np.sort(t[sel])
    return keys, t, valid


@pytest.mark.parametrize("times", ["int32", "int64", "int64_wide", "float_whole", "float_frac"])
@pytest.mark.parametrize("layout", ["time_sorted", "key_then_time", "within_key", "shuffled"])
def test_time_order_against_lexsort(layout, times, rng):
    # rows already in time order reuse the grouping's order; others sort group by group,
    # by one counting pass over a narrow range or by radix passes over wide keys
    for n in (0, 1, 2, 3000, 150_000):
        keys, t, valid = _time_case(layout, times, n, rng)
        codes, order, offsets = _kernels.group_index(keys)
        expected = _lexsort_time_order(codes, t, valid)
        for n_jobs in (1, 4):
            ks.set_numba_n_jobs(n_jobs)
            try:
                got = _kernels.time_order(order, offsets, t.astype(np.float64) if t.dtype.kind == "f" else t, valid)
            finally:
                ks.set_numba_n_jobs(-1)
            np.testing.assert_array_equal(got, expected, err_msg="%s %s n=%d" % (layout, times, n))


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint32, np.uint64,
                                   np.float32, np.bool_])
@pytest.mark.parametrize("layout", ["sorted", "sorted_with_nulls", "narrow", "gaps"])
def test_group_index_of_narrow_and_sorted_keys(layout, dtype, rng):
    # keys in row order become runs; a narrow range is counted, gaps between keys are
    # renamed to dense codes; the null group comes last
    for n in (1, 2, 70_000):
        if dtype == np.bool_:
            x = rng.random(n) < 0.5
        else:
            lo = np.iinfo(dtype).max - 200 if dtype in (np.uint8, np.uint32, np.uint64) else -100
            step = rng.integers(0, 200 if layout != "gaps" else 40, n) * (5 if layout == "gaps" else 1)
            x = np.array(lo, dtype=dtype) + step.astype(dtype)
        if layout.startswith("sorted"):
            x = np.sort(x)
        valid = (rng.random(n) > 0.1).view(np.uint8) if layout == "sorted_with_nulls" else None
        codes, order, offsets = _kernels.group_index(x, valid)
        null = np.zeros(n, bool) if valid is None else valid == 0
        uniq = np.unique(x[~null])
        expected = np.full(n, len(uniq))
        expected[~null] = np.searchsorted(uniq, x[~null])
        np.testing.assert_array_equal(codes, expected)
        np.testing.assert_array_equal(order, np.argsort(expected, kind="stable"))
        np.testing.assert_array_equal(offsets, np.r_[0, np.cumsum(np.bincount(expected))])


@pytest.mark.parametrize("dtype, n_keys, layout", [
    (np.int32, 1, "shuffled"),
    (np.int32, 2_000, "shuffled"),
    (np.int32, 5_001, "cycled"),
    (np.int64, 300, "reversed"),
    (np.uint16, 20_000, "shuffled"),
    (np.bool_, 2, "shuffled"),
])
def test_group_index_of_many_rows_against_numpy(dtype, n_keys, layout, rng):
    # past a million rows the rows are scattered by whole cache lines per bucket; the
    # result must not depend on that, on the thread count, nor on where the buckets'
    # runs fall against the lines
    n = (1 << 20) + 37
    if layout == "cycled":
        step = np.arange(n) % n_keys
    else:
        step = rng.integers(0, n_keys, n)
        if layout == "reversed":
            step = np.sort(step)[::-1]
    x = (step.astype(bool) if dtype == np.bool_ else
         (step + (-2**40 if dtype == np.int64 else 0)).astype(dtype))
    valid = (rng.random(n) > 0.02).view(np.uint8) if n_keys == 2_000 else None
    null = np.zeros(n, bool) if valid is None else valid == 0
    uniq, inverse = np.unique(x[~null], return_inverse=True)
    expected = np.full(n, len(uniq))
    expected[~null] = inverse.reshape(-1)
    expected_order = np.argsort(expected, kind="stable")
    expected_offsets = np.r_[0, np.cumsum(np.bincount(expected))]
    for n_jobs in (1, 4):
        ks.set_numba_n_jobs(n_jobs)
        try:
            codes, order, offsets = _kernels.group_index(x, valid)
            np.testing.assert_array_equal(codes, expected)
            np.testing.assert_array_equal(order, expected_order)
            np.testing.assert_array_equal(offsets, expected_offsets)
            order, offsets = _kernels.group_csr(codes, len(expected_offsets) - 1)
            np.testing.assert_array_equal(order, expected_order)
            np.testing.assert_array_equal(offsets, expected_offsets)
        finally:
            ks.set_numba_n_jobs(-1)


def _check_group_index_against_numpy(x, valid, case=""):
    """group_index at 1 and 4 threads gives numpy's grouping: keys ranked, -0.0 and 0.0
    one key, NaN one key after +inf, null rows the last group; the order stable."""
    null = np.zeros(x.size, bool) if valid is None else valid == 0
    image = np.where(x == 0, 0, x) if x.dtype.kind == "f" else x
    uniq, inverse = np.unique(image[~null], return_inverse=True)
    expected = np.full(x.size, len(uniq))
    expected[~null] = inverse.reshape(-1)
    for n_jobs in (1, 4):
        ks.set_numba_n_jobs(n_jobs)
        try:
            codes, order, offsets = _kernels.group_index(x, valid)
        finally:
            ks.set_numba_n_jobs(-1)
        np.testing.assert_array_equal(codes, expected, err_msg=case)
        np.testing.assert_array_equal(order, np.argsort(expected, kind="stable"), err_msg=case)
        np.testing.assert_array_equal(offsets, np.r_[0, np.cumsum(np.bincount(expected))], err_msg=case)


def _integer_key_cases(rng):
    """Shuffled integer keys without nulls whose range the counting sort takes, at the
    ends of each type's range and at the edge of the narrow range (n // 4 + 2**16)."""
    for dtype in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64):
        info = np.iinfo(dtype)
        yield "%s full" % dtype.__name__, rng.integers(info.min, info.max, 3000, dtype=dtype, endpoint=True)
        if info.bits > 8:
            yield "%s bottom" % dtype.__name__, (info.min + rng.integers(0, 300, 3000)).astype(dtype)
            top = rng.integers(0, 300, 3000).astype(np.uint64)
            yield "%s top" % dtype.__name__, (np.array(info.max, dtype) - top.astype(dtype)).astype(dtype)
        yield "%s around zero" % dtype.__name__, rng.integers(-50, 50, 3000).astype(dtype)
        yield "%s one row" % dtype.__name__, np.array([info.max], dtype)
        yield "%s no row" % dtype.__name__, np.empty(0, dtype)
    n = 4000
    for span in (n // 4 + (1 << 16) - 1, n // 4 + (1 << 16)):  # the last narrow range, the first wider one
        x = rng.integers(-7, span - 7, n)
        x[:2] = -7, span - 7
        yield "int32 span %d" % span, rng.permutation(x).astype(np.int32)
    # sorted but for one fall from one block of rows to the next
    x = np.repeat(np.arange(64, dtype=np.int32), 4 << 12)
    x[65536], x[65535] = x[65535], x[65536] + 1
    yield "int32 falls at a block edge", x


def test_group_index_of_shuffled_integer_keys_against_numpy(rng):
    for case, x in _integer_key_cases(rng):
        _check_group_index_against_numpy(np.ascontiguousarray(x), None, case)


@pytest.mark.parametrize("dtype, n_keys", [(np.int16, 3000), (np.uint8, 256), (np.int64, 1000)])
def test_group_index_scattered_by_line_against_numpy_at_any_thread_count(dtype, n_keys, rng):
    # rows scattered by whole lines in as many blocks as the threads take: the same
    # grouping at every thread count
    n = (1 << 20) + 37
    x = (rng.integers(0, n_keys, n) + np.iinfo(dtype).min + (n_keys if dtype == np.int64 else 0)).astype(dtype)
    uniq, inverse = np.unique(x, return_inverse=True)
    want = (inverse.reshape(-1), np.argsort(inverse.reshape(-1), kind="stable"),
            np.r_[0, np.cumsum(np.bincount(inverse.reshape(-1)))])
    for n_jobs in (1, 3, 8):
        ks.set_numba_n_jobs(n_jobs)
        try:
            got = _kernels.group_index(x, None)
        finally:
            ks.set_numba_n_jobs(-1)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w, err_msg="%d threads" % n_jobs)


def _runs_of_keys(rng, n, n_keys, mean_run):
    """Keys in runs of random lengths (a key may come back in several runs)."""
    lengths = rng.integers(1, 2 * mean_run, 2 * (n // mean_run) + 2)
    run_keys = rng.integers(0, n_keys, len(lengths))
    return np.repeat(run_keys, lengths)[:n]


@pytest.mark.parametrize("dtype, layout", [
    (np.int32, "one_run_each"), (np.int32, "runs_repeat"), (np.int64, "runs_repeat_nulls"),
    (np.uint64, "one_run_each"), (np.float64, "float_runs"), (np.int32, "runs_then_scattered"),
])
def test_group_index_of_keys_in_runs_against_numpy(dtype, layout, rng):
    # rows in long runs of one key (digests of dates over a date-major panel): runs that
    # cross the row blocks, keys that come back in later runs, null runs, -0.0 beside
    # 0.0 and NaN runs; a table whose runs end halfway falls back to the other layouts
    n = (1 << 20) + 37
    if layout == "one_run_each":
        keys = rng.permutation(2_000)[np.repeat(np.arange(2_000), n // 2_000 + 1)[:n]]
        step = keys.astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)   # wide, unsorted
        x = (step >> np.uint64(33)).astype(dtype) if dtype != np.uint64 else step
    elif layout == "float_runs":
        pool = np.array([-0.0, 0.0, np.nan, -np.inf, 1.5, -2.25, 1e300], dtype=np.float64)
        x = pool[_runs_of_keys(rng, n, len(pool), 3_000)]
    else:
        x = (_runs_of_keys(rng, n, 500, 700) * 7919 - 2**20).astype(dtype)
        if layout == "runs_then_scattered":
            x[n // 2:] = rng.integers(0, 500, n - n // 2) * 7919
    valid = None
    if layout == "runs_repeat_nulls":
        valid = np.repeat(rng.random(n // 500 + 1) > 0.1, 500)[:n].view(np.uint8)
    _check_group_index_against_numpy(x, valid)


def _one_run_per_key(rng, n, n_keys, dtype, null_run=False):
    """Keys drawn without repeats, each one run of random length, in no key order."""
    lengths = rng.integers(1, 2 * (n // n_keys), n_keys)
    lengths[-1] = max(1, n - int(lengths[:-1].sum()))
    keys = rng.permutation(n_keys * 97)[:n_keys].astype(dtype)
    x = np.repeat(keys, lengths)[:n]
    valid = None
    if null_run:
        valid = np.ones(len(x), np.uint8)
        valid[(x == keys[n_keys // 2])] = 0       # one whole run is null
    return x, valid


@pytest.mark.parametrize("dtype, n, null_run, runs", [
    (np.int32, (1 << 20) + 37, False, True),     # runs crossing the row blocks
    (np.int64, (1 << 20) + 37, True, True),      # a null run: the last group
    (np.float64, 70_000, False, True),
    (np.int32, 5_000, False, True),              # one block
    (np.int32, 5_000, "repeat", False),          # a key coming back later
    (np.int32, 5_000, "short", False),           # runs too short to pay
])
def test_group_index_runs_against_group_index(dtype, n, null_run, runs, rng):
    x, valid = _one_run_per_key(rng, n, 40, dtype, null_run is True)
    if null_run == "repeat":
        x[-10:] = x[0]
    if null_run == "short":
        x = rng.integers(0, 40, len(x)).astype(dtype)
    got = _kernels.group_index_runs(x, valid)
    codes, order, offsets = _kernels.group_index(x, valid)
    if not runs:
        assert got is None
        return
    starts, run_offsets = got
    np.testing.assert_array_equal(run_offsets, offsets)
    np.testing.assert_array_equal(starts, order[offsets[:-1]])
    laid_codes, laid_order = _kernels.group_runs_layout(starts, run_offsets)
    np.testing.assert_array_equal(laid_codes, codes)
    np.testing.assert_array_equal(laid_order, order)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_groups_given_as_runs_equal_the_full_layout(dtype, rng):
    # every statistic, per group and per row, masked or not, from the groups' first rows
    # alone against the codes and order: bit for bit; a group of one row, a group the
    # mask empties, and a table of one-row groups
    n = 60_000
    x_keys, _ = _one_run_per_key(rng, n, 300, np.int64)
    x_keys[:1] = -5                                   # a one-row group
    x = rng.normal(size=len(x_keys)).astype(dtype)
    x[rng.random(len(x)) < 0.05] = np.nan
    y = (0.5 * np.nan_to_num(x) + rng.normal(size=len(x))).astype(dtype)
    mask = (rng.random(len(x)) < 0.7).view(np.uint8)
    codes, order, offsets = _kernels.group_index(x_keys)
    mask[order[offsets[5]:offsets[6]]] = 0            # a group with no row in the mask
    starts, _ = _kernels.group_index_runs(x_keys)
    stats = ONE_COLUMN + TWO_COLUMNS + ["rank", "zscore"]
    for stat in stats:
        second = y if stat in TWO_COLUMNS else None
        for per_row in (False, True):
            if not per_row and stat in ("rank", "zscore"):
                continue
            for m in (None, mask):
                want = _kernels.group_stat(stat, x, second, codes, order, offsets, m, per_row)
                got = _kernels.group_stat(stat, x, second, None, None, offsets, m, per_row, False, starts)
                assert got.dtype == want.dtype
                np.testing.assert_array_equal(got.view(np.int32), want.view(np.int32), err_msg=stat)
    perm = rng.permutation(len(x))                    # one row each, in no row order
    codes = np.empty(len(x), np.int32)
    codes[perm] = np.arange(len(x))
    offsets = np.arange(len(x) + 1, dtype=np.int64)
    for stat in ("mean", "count", "rank"):
        for per_row in (False, True):
            if per_row or stat != "rank":
                want = _kernels.group_stat(stat, x, None, codes, perm.astype(np.int32), offsets, mask, per_row, True)
                got = _kernels.group_stat(stat, x, None, None, None, offsets, mask, per_row, True, perm)
                np.testing.assert_array_equal(got.view(np.int32), want.view(np.int32), err_msg=stat)


def test_groups_given_as_runs_must_tile_the_rows():
    x = np.ones(6)
    offsets = np.array([0, 2, 6], np.int64)
    for starts in ([0, 1], [2, 4], [0, 3], [-1, 2]):
        with pytest.raises(ValueError, match="starts: the groups' runs must cover the rows"):
            _kernels.group_stat("mean", x, None, None, None, offsets, None, True, False, np.array(starts, np.int64))
        with pytest.raises(ValueError, match="starts: the groups' runs must cover the rows"):
            _kernels.group_runs_layout(np.array(starts, np.int64), offsets)
    with pytest.raises(TypeError):
        _kernels.group_stat("mean", x, None, None, None, offsets, None, True)
    out = _kernels.group_stat("sum", x, None, None, None, offsets, None, False, False, np.array([4, 0], np.int64))
    np.testing.assert_array_equal(out, [2, 4])


def test_run_grouping_lays_out_codes_and_order_when_asked(rng):
    # a key in runs is cached by its first rows; codes and order appear on first use,
    # as the full grouping would give them, and agg/gp read neither
    x, _ = _one_run_per_key(rng, 50_000, 120, np.int64)
    df = pl.DataFrame({"k": x, "v": rng.normal(size=len(x))})
    d1, d2 = {}, {}
    mean, a_keys = _call(df, "agg_mean", ["v"], caches=(d1, d2))
    g = d1["T0.k"]
    assert g.starts is not None and g._codes is None and g._order is None
    assert g.nbytes < len(x)
    codes, order, offsets = _kernels.group_index(x)
    np.testing.assert_array_equal(a_keys["T0.k"]["k"], np.unique(x))
    np.testing.assert_array_equal(g.codes, codes)
    np.testing.assert_array_equal(g.order, order)
    np.testing.assert_array_equal(mean, _kernels.group_stat("mean", df["v"].to_numpy(), None, codes, order, offsets,
                                                            None, True))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", ["runs", "interleaved"])
def test_groups_walked_one_by_one_equal_the_streamed_bits(layout, dtype, rng):
    # Groups whose rows lie together are walked one at a time; a table with one group
    # too large to walk is streamed. The groups both tables share must come out bit for
    # bit alike, masked or not, per group and per row: the same row blocks, each summed
    # in row order. Signed zeros, infinities and NaN test the order of the extremes.
    n = (1 << 20) + 37
    tail = n - n // 8                       # rows from here: one large group, or runs
    lengths = rng.integers(1, 6_000, 2 * (n // 3_000) + 2)
    codes = np.repeat(np.arange(len(lengths)), lengths)[:tail]
    if layout == "interleaved":             # two groups taking turns over their span
        codes = (codes // 2) * 2 + (np.arange(tail) % 2)
    n_head = int(codes.max()) + 1
    walked = np.r_[codes, n_head + np.arange(n - tail) // 1_000]
    streamed = np.r_[codes, np.full(n - tail, n_head)]
    x = rng.normal(size=n).astype(dtype)
    x[rng.random(n) < 0.05] = np.nan
    special = rng.random(n) < 0.01
    x[special] = rng.choice(np.array([0.0, -0.0], dtype=dtype), special.sum())
    x[rng.choice(n, 20, replace=False)] = rng.choice(np.array([np.inf, -np.inf], dtype=dtype), 20)
    # pairs of large values that cancel: the small values added beside them are rounded,
    # so sums cut at other places come out visibly different
    pairs = np.flatnonzero(rng.random(n // 4 - 1) < 0.4) * 4   # rows 4j and 4j + 2, one group
    x[pairs], x[pairs + 2] = 2.0 ** 40, -2.0 ** 40
    mask = (rng.random(n) < 0.8).view(np.uint8)
    for stat in ("mean", "sum", "min", "max", "count", "nonan", "nan"):
        for m in (None, mask):
            got = {}
            for name, c in (("walked", walked), ("streamed", streamed)):
                c = c.astype(np.int32)
                order, offsets = _kernels.group_csr(c, int(c.max()) + 1)
                gp = _kernels.group_stat(stat, x, None, c, order, offsets, m, False)
                agg = _kernels.group_stat(stat, x, None, c, order, offsets, m, True)
                got[name] = (gp[:n_head], agg[:tail])
            for a, b in zip(got["walked"], got["streamed"]):
                assert a.dtype == b.dtype
                np.testing.assert_array_equal(a.view(np.int32), b.view(np.int32), err_msg=stat)


def test_group_csr_refuses_a_bad_code_among_many_rows(rng):
    codes = rng.integers(0, 2_000, (1 << 20) + 3).astype(np.int32)
    for bad in (-1, 2_000):
        wrong = codes.copy()
        wrong[-2] = bad
        with pytest.raises(IndexError, match="group code is out of range"):
            _kernels.group_csr(wrong, 2_000)


def test_time_order_of_large_groups_against_lexsort(rng):
    # groups of tens of thousands of rows in no order: counting over a narrow time range,
    # radix passes of wide digits over wide times, rows without a time last
    n = 300_000
    keys = rng.integers(0, 10, n).astype(np.int32)
    codes, order, offsets = _kernels.group_index(keys)
    cases = {
        "int32 narrow": (rng.integers(0, 5_000, n).astype(np.int32), None),
        "int64 wide": (rng.integers(-2**62, 2**62, n), (rng.random(n) > 0.05).view(np.uint8)),
        "float": (np.where(rng.random(n) < 0.05, np.nan, rng.standard_normal(n) * 1e6), None),
    }
    for label, (t, valid) in cases.items():
        expected = _lexsort_time_order(codes, t, valid)
        for n_jobs in (1, 4):
            ks.set_numba_n_jobs(n_jobs)
            try:
                got = _kernels.time_order(order, offsets, t, valid)
            finally:
                ks.set_numba_n_jobs(-1)
            np.testing.assert_array_equal(got, expected, err_msg=label)


# ---- statistics against pandas ------------------------------------------------------------

# few groups stream over the rows by code, many groups walk each group's rows, and a
# long frame splits the rows into blocks run on several threads
@pytest.fixture(scope="module", params=[(3000, 60), (3000, 1500), (300_000, 60)],
                ids=["few_groups", "many_groups", "long"])
def panel(request):
    n, n_keys = request.param
    rng = np.random.default_rng(7)
    key = rng.integers(0, n_keys, n)
    key[:3] = [1000, 1001, 1001]            # a one-row group, and a two-row group
    key[3:13] = 7
    x = rng.normal(5, 3, n)
    x[rng.random(n) < 0.1] = np.nan
    x[key == 1001] = np.nan                  # a group without any value
    x[key == 7] = 2.5                        # a constant group
    y = 0.5 * np.nan_to_num(x) + rng.normal(size=n)
    y[rng.random(n) < 0.1] = np.nan
    mask = rng.random(n) < 0.6
    mask[key == 9] = False                   # a group emptied by the mask
    df = pl.DataFrame({"k": key, "x": x, "y": y, "xf": x.astype(np.float32)})
    return df, mask


def _pandas_group(df, stat, mask):
    pdf = df.select("k", "x", "y").to_pandas()
    all_keys = np.sort(pdf["k"].unique())
    if mask is not None:
        pdf = pdf[mask]
    g = pdf.groupby("k")
    if stat in TWO_COLUMNS:
        def f(d):
            d = d[["x", "y"]].dropna()
            if len(d) < 2:
                return np.nan
            if stat != "cov" and d["x"].nunique() < 2:
                return np.nan
            if stat == "corr":
                return d["x"].corr(d["y"])
            if stat == "cov":
                return d["x"].cov(d["y"])
            return d["x"].cov(d["y"]) / d["x"].var()
        res = g.apply(f, include_groups=False)
    elif stat == "nonan":
        res = g["x"].count()
    elif stat == "nan":
        res = g["x"].apply(lambda v: v.isna().sum())
    elif stat == "count":
        res = g["x"].size()
    elif stat == "kurt":
        res = g["x"].apply(lambda v: v.kurt())
    elif stat == "sum":
        res = g["x"].sum(min_count=1)
    else:
        res = g["x"].agg(stat)
    fill = 0 if stat in ("count", "nonan", "nan") else np.nan
    return res.reindex(all_keys).fillna(fill).to_numpy()


@pytest.mark.parametrize("masked", [False, True], ids=["all_rows", "masked"])
@pytest.mark.parametrize("stat", ONE_COLUMN + TWO_COLUMNS)
def test_gp_and_agg_against_pandas(panel, stat, masked):
    df, mask = panel
    mask = mask if masked else None
    cols = ["x", "y"] if stat in TWO_COLUMNS else ["x"]
    gp, a_keys = _call(df, "gp_" + stat, cols, mask=mask)
    agg, _ = _call(df, "agg_" + stat, cols, mask=mask)
    expected = _pandas_group(df, stat, mask)
    counts = stat in ("count", "nonan", "nan")
    assert gp.dtype == agg.dtype == (np.int32 if counts else np.float32)
    np.testing.assert_array_equal(a_keys["T0.k"]["k"], np.sort(df["k"].unique().to_numpy()))
    np.testing.assert_allclose(gp, expected, rtol=2e-5, atol=1e-5)
    codes = np.searchsorted(a_keys["T0.k"]["k"], df["k"].to_numpy())
    np.testing.assert_allclose(agg, expected[codes].astype(agg.dtype), rtol=2e-5, atol=1e-5)
    # float32 values give the same statistic (computed in float64 from the same floats)
    if stat not in TWO_COLUMNS:
        gp32, _ = _call(df, "gp_" + stat, ["xf"], mask=mask)
        np.testing.assert_allclose(gp32, expected, rtol=1e-4, atol=1e-4)


def test_constant_group_has_exact_zero_spread(panel):
    df, _ = panel
    keys = np.sort(df["k"].unique().to_numpy())
    g7 = np.searchsorted(keys, 7)
    for stat in ("std", "var", "skew", "kurt"):
        assert _call(df, "gp_" + stat, ["x"])[0][g7] == 0, stat
    z, _ = _call(df, "agg_zscore", ["x"])
    assert np.all(z[df["k"].to_numpy() == 7] == 0)


@pytest.mark.parametrize("masked", [False, True], ids=["all_rows", "masked"])
def test_zscore_and_rank_against_pandas(panel, masked):
    df, mask = panel
    mask_arr = mask if masked else np.ones(len(df), bool)
    z, _ = _call(df, "agg_zscore", ["x"], mask=mask if masked else None)
    r, _ = _call(df, "agg_rank", ["x"], mask=mask if masked else None)
    pdf = df.to_pandas()
    inside = pdf[mask_arr]
    mean = pdf["k"].map(inside.groupby("k")["x"].mean())
    std = pdf["k"].map(inside.groupby("k")["x"].std())
    expected_z = np.where(std == 0, np.where(pdf["x"].isna(), np.nan, 0.0), (pdf["x"] - mean) / std)
    np.testing.assert_allclose(z, expected_z, rtol=1e-5, atol=1e-6)
    expected_r = inside.groupby("k")["x"].rank(pct=True)
    np.testing.assert_allclose(r[mask_arr], expected_r.to_numpy(), rtol=1e-6)
    # a row outside the mask is ranked as if it were added to the masked values (as a
    # rolling window ranks a row it does not hold), so no rank exceeds 1
    for i in np.flatnonzero(~mask_arr)[:30]:
        vals = inside.loc[(inside["k"] == pdf["k"][i]) & inside["x"].notna(), "x"].to_numpy()
        xi = pdf["x"][i]
        if np.isnan(xi) or len(vals) == 0:
            assert np.isnan(r[i])
        else:
            expected = pd.Series(np.append(vals, xi)).rank(pct=True).iloc[-1]
            assert r[i] == pytest.approx(expected, rel=1e-6)
    assert np.nanmax(r) <= 1


def test_text_and_date_keys_follow_key_order():
    df = pl.DataFrame({
        "s": ["b", None, "a", "b", None, "c"],
        "d": [datetime.date(2020, 1, 3), None, datetime.date(2020, 1, 1),
              datetime.date(2020, 1, 3), None, datetime.date(2019, 5, 5)],
        "v": [1.0, 2.0, 3.0, 5.0, 4.0, np.nan],
    })
    gp, a_keys = _call(df, "gp_sum", ["v"], key="s", name="T0.s")
    assert list(a_keys["T0.s"]["s"]) == ["a", "b", "c", None]
    np.testing.assert_array_equal(gp, [3.0, 6.0, np.nan, 6.0])
    pd.DataFrame(a_keys["T0.s"], columns=["s"])  # the container builds its table from it
    gp, a_keys = _call(df, "gp_count", ["v"], key="d", name="T0.d")
    np.testing.assert_array_equal(gp, [1, 1, 2, 2])
    assert str(a_keys["T0.d"]["d"][0])[:10] == "2019-05-05"
    # counting statistics work on a text value column (the key itself)
    out, _ = _call(df.select("s"), "agg_nonan", ["s"], key="s", name="T0.s")
    np.testing.assert_array_equal(out, [2, 0, 1, 2, 0, 1])


def test_empty_frame_and_int_values():
    empty = pl.DataFrame({"k": pl.Series([], dtype=pl.Int32), "v": pl.Series([], dtype=pl.Float32)})
    assert _call(empty, "agg_mean", ["v"])[0].shape == (0,)
    assert _call(empty, "gp_mean", ["v"])[0].shape == (0,)
    ints = pl.DataFrame({"k": [1, 1, 2], "v": [1, None, 4]})
    np.testing.assert_array_equal(_call(ints, "gp_mean", ["v"])[0], [1.0, 4.0])


def test_count_needs_no_value_column():
    df = pl.DataFrame({"k": [1, 2, 1, 1], "t": [0, 0, 1, 5]})
    np.testing.assert_array_equal(_call(df, "agg_count", [])[0], [3, 1, 3, 3])
    np.testing.assert_array_equal(_call(df, "gp_count", [])[0], [3, 1])
    np.testing.assert_array_equal(_call(df, "roll_count", [], col_time="t", k=2)[0], [1, 1, 2, 1])
    with pytest.raises(ValueError):
        _call(df, "agg_mean", [])


@pytest.mark.parametrize("op, cols, mask, error", [
    ("agg_mean", ["x"], np.ones(5, bool), ValueError),       # mask of the wrong length
    ("gp_zscore", ["x"], None, ValueError),                  # no per-group zscore
    ("gp_rank", ["x"], None, ValueError),
    ("agg_median2", ["x"], None, ValueError),
    ("sum_mean", ["x"], None, ValueError),
    ("agg_mean", ["x", "y"], None, ValueError),              # one value column only
    ("gp_corr", ["x"], None, ValueError),                    # two value columns needed
    ("agg_mean", ["s"], None, TypeError),                    # text has no mean
])
def test_errors(op, cols, mask, error):
    df = pl.DataFrame({"k": [1, 2, 1, 2], "x": [1.0, 2.0, 3.0, 4.0], "y": [0.0] * 4,
                       "s": list("abcd")})
    d1 = {}
    with pytest.raises(error):
        _call(df, op, cols, mask=mask, caches=(d1, {}))


def test_kernels_refuse_out_of_range_input():
    codes = np.array([0, 1, 5], np.int32)
    with pytest.raises(IndexError):
        _kernels.group_csr(codes, 2)
    order, offsets = _kernels.group_csr(np.array([0, 1, 1], np.int32), 2)
    x = np.ones(3)
    with pytest.raises(IndexError):
        _kernels.group_stat("mean", x, None, codes, order, offsets, None, True)
    with pytest.raises(ValueError):
        _kernels.group_stat("mean", x, None, codes[:2], order, offsets, None, True)
    with pytest.raises(ValueError):
        _kernels.time_order(order, np.array([0, 1, 2], np.int64), x)
    with pytest.raises(TypeError):
        _kernels.group_stat("mean", x.astype(np.int64), None, np.zeros(3, np.int32), order,
                            offsets, None, True)


@pytest.mark.parametrize("masked", [False, True], ids=["all_rows", "masked"])
@pytest.mark.parametrize("stat", ["mean", "count", "nonan", "max", "std", "corr"])
def test_roll_end_to_end_against_brute_force(stat, masked, rng):
    n, k = 300, 5
    df = pl.DataFrame({
        "k": rng.integers(0, 4, n),
        "t": rng.integers(0, 40, n),          # ties in time share their window
        "x": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        "y": rng.normal(size=n),
    })
    mask = rng.random(n) < 0.7 if masked else None
    cols = ["x", "y"] if stat == "corr" else ["x"]
    d1, d2 = {}, {}
    out, a_keys = _call(df, "roll_" + stat, cols, mask=mask, caches=(d1, d2), col_time="t", k=k)
    assert out.dtype == (np.int32 if stat in ("count", "nonan") else np.float32)
    assert "T0.k" in d1 and a_keys["T0.k"]["k"].tolist() == [0, 1, 2, 3]
    key, t, x, y = (df[c].to_numpy() for c in ("k", "t", "x", "y"))
    inside = np.ones(n, bool) if mask is None else mask
    expected = np.full(n, np.nan)
    for i in range(n):
        w = (key == key[i]) & (t > t[i] - k) & (t <= t[i]) & inside
        xv, yv = x[w], y[w]
        ok = ~np.isnan(xv)
        if stat == "count":
            expected[i] = w.sum()
        elif stat == "nonan":
            expected[i] = ok.sum()
        elif ok.sum() >= (2 if stat in ("std", "corr") else 1):
            if stat == "corr":
                expected[i] = np.corrcoef(xv[ok], yv[ok])[0, 1]
            else:
                expected[i] = {"mean": np.mean, "max": np.max,
                               "std": lambda v: np.std(v, ddof=1)}[stat](xv[ok])
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("case", ["ints", "hashed", "floats", "partial_period", "broken_late", "broken_early",
                                  "not_distinct", "few_periods", "with_nulls"])
def test_group_index_of_keys_repeating_a_period(case, rng):
    # A panel stored date by date keyed by item (or by hashed ids of the item): the keys
    # repeat one period of distinct keys. Whatever path takes them, the grouping is the
    # one numpy gives, at 1 and 4 threads.
    n_keys, n_periods = 997, 300
    period = rng.permutation(n_keys).astype(np.int32) * 3 - 1000
    valid = None
    if case == "hashed":
        period = rng.integers(-2**63, 2**63 - 1, n_keys, dtype=np.int64)
    elif case == "floats":
        period = np.r_[rng.normal(0, 1, n_keys - 3), np.nan, -0.0, np.inf]
    elif case == "not_distinct":
        period[5] = period[700]
    x = np.tile(period, n_periods)
    if case == "partial_period":
        x = x[:-400]
    elif case == "broken_late":
        x[-3] = period[4]
    elif case == "broken_early":
        x[n_keys + 1] = period[0]
    elif case == "few_periods":
        x = x[:n_keys * 5]
    elif case == "with_nulls":
        valid = np.ones(x.size, np.uint8)
        valid[rng.random(x.size) < .01] = 0
    _check_group_index_against_numpy(x, valid, case)
