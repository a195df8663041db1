"""Panels whose rows are shuffled (or whose groups otherwise only share their times, not
their places): their groups are read through the order into blocks laid out as a sorted
panel lies, and the windows over them give the bits of the same rows in date-major order
and of the tiles; layouts that are almost such a grid fall back to the tiles."""
import numpy as np
import pytest

from kestrova import _kernels

STATS = ["mean", "sum", "var", "std", "zscore", "min", "max", "median", "rank"]


def panel(rng, n_dates=30, n_items=150, float_times=False):
    """Every item at every date, date-major: NaN, ties, one constant item, one item that
    changes scale, and in the items 70-72 +inf, -inf and a value too large to square."""
    date = np.repeat(np.arange(n_dates), n_items)
    item = np.tile(np.arange(n_items), n_dates)
    x = rng.normal(3, 2, date.size).round(1)
    x[rng.random(x.size) < .05] = np.nan
    x[item == 9] *= np.where(date[item == 9] < n_dates // 2, 1e7, 1e-4)
    x[item == 5] = 1.5
    x[(item == 70) & (date == 4)] = np.inf
    x[(item == 71) & (date == 20)] = -np.inf
    x[(item == 72) & (date == 11)] = 1e200
    t = date * 2.5 if float_times else (date * 3).astype(np.int32)
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.arange(n_items + 1, dtype=np.int64) * n_dates
    return dict(x=x, t=t, item=item, date=date, order=order, offsets=offsets, n_items=n_items)


def shuffle(rng, p):
    """The same rows in random order: (perm, the columns permuted, the order of their positions)."""
    perm = rng.permutation(p["x"].size)
    inv = np.argsort(perm)
    return perm, inv[p["order"]]


def roll(stat, x, t, order, offsets, k, mask=None, valid=None):
    if t.dtype == np.float64:
        return _kernels.roll_stat(stat, x, None, t, order, offsets, k, mask)
    return _kernels.roll_stat_int(stat, x, None, t, valid, order, offsets, k, mask)


def roll_in_tiles(stat, x, t, order, offsets, k, mask=None, valid=None):
    """The same windows over each 16 groups taken as a table of their own (too few
    groups for any grid): the tiles' values."""
    out = np.full(x.size, np.nan, np.float32)
    for a in range(0, len(offsets) - 1, 16):
        b = min(a + 16, len(offsets) - 1)
        rows = order[offsets[a]:offsets[b]]
        sub = [None if c is None else c[rows] for c in (mask, valid)]
        out[rows] = roll(stat, x[rows], t[rows], np.arange(rows.size, dtype=np.int64),
                         offsets[a:b + 1] - offsets[a], k, *sub)
    return out


def same_bits(got, want, msg):
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32), err_msg=msg)


@pytest.fixture
def jobs():
    before = _kernels.get_n_jobs()
    yield _kernels.set_n_jobs
    _kernels.set_n_jobs(before)


@pytest.mark.parametrize("float_times", [False, True])
def test_shuffled_panel_gives_the_bits_of_the_sorted_one(rng, jobs, float_times):
    # float32 and float64 values, a mask, narrow and wide windows, 1 and 8 threads;
    # the batch holding the odd values goes back to the tiles, the last groups (too
    # few for a batch) to the tiles too.
    p = panel(rng, float_times=float_times)
    perm, shuffled = shuffle(rng, p)
    mask = rng.random(p["x"].size) < .8
    for stat in STATS:
        with np.errstate(over="ignore"):
            f4 = p["x"].astype(np.float32)
        for x in (p["x"], f4):
            for m in (None, mask):
                for k in (7.0, 1e9):
                    jobs(1)
                    want = roll_in_tiles(stat, x, p["t"], p["order"], p["offsets"], k, m)
                    sorted_ = roll(stat, x, p["t"], p["order"], p["offsets"], k, m)
                    same_bits(sorted_, want, f"sorted {stat} {x.dtype} k={k} mask={m is not None}")
                    for n_jobs in (1, 8):
                        jobs(n_jobs)
                        got = roll(stat, x[perm], p["t"][perm], shuffled, p["offsets"], k,
                                   None if m is None else m[perm])
                        same_bits(got[np.argsort(perm)], want,
                                  f"{stat} {x.dtype} k={k} mask={m is not None} jobs={n_jobs}")


def test_runs_that_share_times_only_among_themselves(rng, jobs):
    # Items 0-79 at dates 0, 3, 6, ...; items 80-159 at other dates, with rows lacking
    # a time (null) at the end of every group; other values than the int32 and floats.
    p = panel(rng, n_items=160)
    t = p["t"].astype(np.int64) + np.where(p["item"] >= 80, 1 + p["date"] % 2, 0)
    valid = (p["date"] < 27).astype(np.uint8)
    perm, shuffled = shuffle(rng, p)
    x = np.nan_to_num(p["x"], posinf=9, neginf=-9).clip(-3e4, 3e4).astype(np.int16)
    for stat in ("mean", "zscore", "max", "median"):
        want = roll_in_tiles(stat, x, t, p["order"], p["offsets"], 10.0, None, valid)
        for n_jobs in (1, 8):
            jobs(n_jobs)
            got = roll(stat, x[perm], t[perm], shuffled, p["offsets"], 10.0, None, valid[perm])[np.argsort(perm)]
            if stat == "zscore":  # rows without a time: NaN, whose sign bit the grid lanes do not keep
                got[np.isnan(got)] = np.nan
            same_bits(got, want, f"{stat} jobs={n_jobs}")


@pytest.mark.parametrize("change", ["shorter", "time", "nan time", "null time", "time order"])
def test_almost_a_grid_falls_back_to_the_tiles(rng, change):
    # One group one row shorter, one time differing inside one group (its first and last
    # times still shared), a time missing there: the batch goes to the tiles and its
    # windows are the usual ones. Times out of order are refused as usual.
    float_times = change == "nan time"
    p = panel(rng, n_items=64, float_times=float_times)
    keep = np.ones(p["x"].size, bool)
    t = p["t"].copy()
    valid = None
    at = (p["item"] == 40) & (p["date"] == 12)
    if change == "shorter":
        keep = ~((p["item"] == 40) & (p["date"] == 29))
    elif change in ("time", "time order"):
        t[at] += 1 if change == "time" else 100
    elif change == "nan time":
        t[at] = np.nan
    else:
        valid = (~at).astype(np.uint8)
    x, item, date = p["x"][keep], p["item"][keep], p["date"][keep]
    t = t[keep]
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.zeros(p["n_items"] + 1, np.int64)
    offsets[1:] = np.cumsum(np.bincount(item, minlength=p["n_items"]))
    perm = rng.permutation(x.size)
    shuffled = np.argsort(perm)[order]
    args = (x[perm], t[perm], shuffled, offsets, 7.0, None, None if valid is None else valid[perm])
    if change in ("nan time", "null time", "time order"):  # rows without a time only at the end
        with pytest.raises(ValueError, match="times must ascend|must come last"):
            roll("mean", *args)
        return
    for stat in ("mean", "std", "min", "rank"):
        want = roll_in_tiles(stat, x, t, order, offsets, 7.0)
        same_bits(roll(stat, *args)[np.argsort(perm)], want, stat)


def test_row_out_of_range_in_a_shuffled_order_is_refused(rng):
    p = panel(rng, n_items=64)
    perm, shuffled = shuffle(rng, p)
    bad = shuffled.copy()
    bad[p["offsets"][33] + 5] = p["x"].size
    with pytest.raises(IndexError, match="roll_stat: order"):
        roll("mean", p["x"][perm], p["t"][perm], bad, p["offsets"], 5.0)


def test_merge_roll_over_shuffled_tables(rng, jobs):
    # Both tables shuffled (each its own way); the queries at the later dates only (their
    # groups shorter than the source groups), one tick after the source rows, with
    # shifts: the bits of the sorted tables and of the tiles.
    src = panel(rng)
    n_items, n_dates = src["n_items"], 30
    with np.errstate(over="ignore"):
        x = src["x"].astype(np.float32)
    later = src["date"] >= 10
    t_q = src["t"][later] + 1
    order_q = np.lexsort((src["date"][later], src["item"][later])).astype(np.int64)
    offsets_q = np.arange(n_items + 1, dtype=np.int64) * (n_dates - 10)
    perm_s, shuffled_s = shuffle(rng, src)
    perm_q = rng.permutation(t_q.size)
    shuffled_q = np.argsort(perm_q)[order_q]

    def merge(stat, xs, ts, os_, off_s, tq, oq, off_q, shift_t, shift_k):
        groups = np.arange(len(off_q) - 1, dtype=np.int64)
        return _kernels.merge_roll_stat_int(stat, xs, ts, None, os_, off_s, tq, None, oq, off_q, groups, 9.0,
                                            shift_t, shift_k)

    for stat in ("mean", "std", "max", "median"):
        for shift_t, shift_k in [(0.0, 0), (2.0, 1)]:
            jobs(1)
            want = merge(stat, x, src["t"], src["order"], src["offsets"], t_q, order_q, offsets_q, shift_t, shift_k)
            tiles = np.full(t_q.size, np.nan, np.float32)
            for a in range(0, n_items, 16):
                b = min(a + 16, n_items)
                rows_s = src["order"][src["offsets"][a]:src["offsets"][b]]
                rows_q = order_q[offsets_q[a]:offsets_q[b]]
                tiles[rows_q] = merge(stat, x[rows_s], src["t"][rows_s], np.arange(rows_s.size, dtype=np.int64),
                                      src["offsets"][a:b + 1] - src["offsets"][a], t_q[rows_q],
                                      np.arange(rows_q.size, dtype=np.int64), offsets_q[a:b + 1] - offsets_q[a],
                                      shift_t, shift_k)
            same_bits(want, tiles, f"sorted {stat}")
            for n_jobs in (1, 8):
                jobs(n_jobs)
                got = merge(stat, x[perm_s], src["t"][perm_s], shuffled_s, src["offsets"], t_q[perm_q], shuffled_q,
                            offsets_q, shift_t, shift_k)
                same_bits(got[np.argsort(perm_q)], want, f"{stat} {shift_t} {shift_k} jobs={n_jobs}")


@pytest.mark.parametrize("stat", ["skew", "kurt", "count", "nonan", "nan", "corr", "cov", "beta"])
def test_shuffled_panel_other_window_states(rng, jobs, stat):
    # The other window states (a second column for the pairs) over the gathered blocks:
    # the bits of the tiles, with and without a mask.
    p = panel(rng)
    perm, shuffled = shuffle(rng, p)
    x = p["x"]
    y = None
    if stat in ("corr", "cov", "beta"):
        y = rng.normal(0, 1, x.size).round(1) + np.nan_to_num(x, posinf=0, neginf=0, nan=0) * .5
        y[rng.random(x.size) < .05] = np.nan
    mask = rng.random(x.size) < .8

    def run(x, y, t, order, offsets, m):
        return _kernels.roll_stat_int(stat, x, y, t, None, order, offsets, 13.0, m)  # windows of 5 rows

    for m in (None, mask):
        want = np.full(x.size, np.nan, np.float32)
        for a in range(0, p["n_items"], 16):
            b = min(a + 16, p["n_items"])
            rows = p["order"][p["offsets"][a]:p["offsets"][b]]
            want[rows] = run(x[rows], None if y is None else y[rows], p["t"][rows],
                             np.arange(rows.size, dtype=np.int64), p["offsets"][a:b + 1] - p["offsets"][a],
                             None if m is None else m[rows]).astype(np.float32)
        for n_jobs in (1, 8):
            jobs(n_jobs)
            got = run(x[perm], None if y is None else y[perm], p["t"][perm], shuffled, p["offsets"],
                      None if m is None else m[perm])[np.argsort(perm)]
            np.testing.assert_array_equal(got.astype(np.float32).view(np.uint32), want.view(np.uint32),
                                          err_msg=f"{stat} mask={m is not None} jobs={n_jobs}")


def _shared(t, order, offsets, valid=None):
    return _kernels.roll_shared(t, valid, order, offsets)


def test_shared_runs_name_the_groups_that_share_their_times(rng):
    # Items 0-79 and 80-159 keep their own dates (two runs); item 40 has one time of its
    # own, item 100 one row less, item 120 a NaN time in the middle, item 130 a row
    # without a time: each stands alone and cuts its run.
    p = panel(rng, n_items=160, float_times=True)
    t = p["t"] + np.where(p["item"] >= 80, 1.0, 0.0)
    t[(p["item"] == 40) & (p["date"] == 12)] += .5
    t[(p["item"] == 120) & (p["date"] == 12)] = np.nan
    keep = ~((p["item"] == 100) & (p["date"] == 29))
    t, item, date = t[keep], p["item"][keep], p["date"][keep]
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.r_[0, np.cumsum(np.bincount(item))].astype(np.int64)
    perm = rng.permutation(t.size)
    shuffled = np.argsort(perm)[order]
    want = [0, 40, 41, 80, 80, 100, 101, 120, 121, 160]
    assert _shared(t[perm], shuffled, offsets).tolist() == want
    # integer times (item 120's time now a plain 0): the null time in item 130 cuts the
    # run as well, in any layout
    ti = np.where(np.isnan(t), 0, t * 2).astype(np.int32)
    valid = ((item != 130) | (date != 7)).astype(np.uint8)
    want_int = [0, 40, 41, 80, 80, 100, 101, 120, 121, 130, 131, 160]
    assert _shared(ti[perm], shuffled, offsets, valid[perm]).tolist() == want_int
    assert _shared(ti, order, offsets, valid).tolist() == want_int
    with pytest.raises(IndexError, match="roll_shared: order"):
        bad = shuffled.copy()
        bad[offsets[50] + 3] = -1
        _shared(t[perm], bad, offsets)
    with pytest.raises(ValueError, match="roll_shared: t_valid"):
        _shared(t[perm], shuffled, offsets, valid)


def test_shuffled_panel_with_known_shared_runs(rng, jobs):
    # The runs handed to the kernel (the rows then read without their times): the bits
    # of the tiles for every statistic, float and integer times with nulls, a mask, 1
    # and 8 threads, the batch holding the odd values still going back to the tiles.
    for float_times in (False, True):
        p = panel(rng, n_items=160, float_times=float_times)
        t = p["t"] + np.where(p["item"] >= 80, 1, 0).astype(p["t"].dtype)
        valid = None if float_times else (p["date"] < 27).astype(np.uint8)
        perm, shuffled = shuffle(rng, p)
        back = np.argsort(perm)
        mask = rng.random(p["x"].size) < .8
        v_perm = None if valid is None else valid[perm]
        shared = _shared(t[perm], shuffled, p["offsets"], v_perm)
        assert shared.tolist() == [0, 80, 80, 160]
        # values the grid reads through the column's reader: int16
        x16 = np.nan_to_num(p["x"], posinf=9, neginf=-9).clip(-3e4, 3e4).astype(np.int16)
        cases = [(p["x"], stat) for stat in STATS + ["skew", "count"]] + [(x16, s) for s in ("mean", "max", "rank")]
        for x, stat in cases:
            for m in (None, mask):
                want = roll_in_tiles(stat, x, t, p["order"], p["offsets"], 10.0, m, valid)
                m_perm = None if m is None else m[perm]
                for n_jobs in (1, 8):
                    jobs(n_jobs)
                    if float_times:
                        got = _kernels.roll_stat(stat, x[perm], None, t[perm], shuffled, p["offsets"], 10.0,
                                                 m_perm, None, shared)
                    else:
                        got = _kernels.roll_stat_int(stat, x[perm], None, t[perm], v_perm, shuffled,
                                                     p["offsets"], 10.0, m_perm, None, shared)
                    got = got[back]
                    if stat == "zscore":  # rows without a time: NaN, whose sign bit the grid lanes do not keep
                        got[np.isnan(got)] = np.nan
                    same_bits(got, want, f"{stat} {x.dtype} float_times={float_times} mask={m is not None} "
                                         f"jobs={n_jobs}")


def test_known_shared_runs_are_checked(rng):
    p = panel(rng, n_items=64)
    perm, shuffled = shuffle(rng, p)
    args = ("mean", p["x"][perm], None, p["t"][perm], None)
    shared = _shared(p["t"][perm], shuffled, p["offsets"])
    for runs in ([0, 65], [10, 5], [0, 10, 5, 20], [0, 10, 20]):
        with pytest.raises(ValueError, match="roll_stat: shared"):
            _kernels.roll_stat_int(*args, shuffled, p["offsets"], 5.0, None, None, np.array(runs, np.int64))
    for group, row in [(32, p["x"].size), (33, -3)]:  # the first lane of the second batch, and the next
        bad = shuffled.copy()
        bad[p["offsets"][group] + 5] = row
        with pytest.raises(IndexError, match="roll_stat: order"):
            _kernels.roll_stat_int(*args, bad, p["offsets"], 5.0, None, None, shared)


def test_roll_caches_the_shared_runs_with_its_time_order(rng):
    # A shuffled frame: the runs are worked out once and kept with the time order they
    # belong to; rewritten times build both again. Values as on the sorted frame.
    import polars as pl

    from kestrova.core.op._numba import Cohortix_master

    p = panel(rng, n_items=64)
    perm = rng.permutation(p["x"].size)
    frame = pl.DataFrame({"key": p["item"], "date": p["t"], "x": p["x"]})

    def roll_std(df, caches):
        return Cohortix_master(df, ["key"], ["x"], "roll_std", "date", 7, *caches, "T0.key", {}, None)

    want = roll_std(frame, ({}, {}))
    caches = ({}, {})
    shuffled = frame[perm]
    same_bits(roll_std(shuffled, caches), want[perm], "first call")
    entry = caches[0]["roll_shared(T0.key, date)"]
    assert entry[1].tolist() == [0, 64] and not entry[1].flags.writeable
    same_bits(roll_std(shuffled, caches), want[perm], "cached")
    assert caches[0]["roll_shared(T0.key, date)"] is entry
    later = shuffled.with_columns(pl.col("date") + (pl.col("key") >= 32).cast(pl.Int32))
    roll_std(later, caches)
    assert caches[0]["roll_shared(T0.key, date)"][1].tolist() == [0, 32, 32, 64]
    sorted_caches = ({}, {})
    roll_std(frame, sorted_caches)
    assert "roll_shared(T0.key, date)" not in sorted_caches[0]  # a sorted panel is a grid throughout


@pytest.mark.parametrize("float_times", [False, True])
def test_time_order_names_the_runs_that_share_their_times(rng, jobs, float_times):
    # The sort of each group by time tells which neighbouring groups have the same times:
    # the runs roll_shared names, less the groups holding rows without a time (items
    # 120-139, whose null or NaN times all fall on one date). Pieces of groups on the
    # pool meet at 4 threads.
    p = panel(rng, n_items=200, float_times=float_times)
    item, date = p["item"], p["date"]
    t = p["t"] + np.where(item >= 80, 1, 0).astype(p["t"].dtype)
    t[(item == 40) & (date == 12)] += 1
    valid = None
    no_time = (item >= 120) & (item < 140) & (date == 29)
    if float_times:
        t[no_time] = np.nan
    else:
        valid = (~no_time).view(np.uint8)
    keep = ~((item == 100) & (date == 29))
    perm = rng.permutation(int(keep.sum()))
    t, item, valid = t[keep][perm], item[keep][perm], None if valid is None else valid[keep][perm]
    _, order32, offsets = _kernels.group_index(item.astype(np.int32), None)
    for n_jobs in (1, 4):
        jobs(n_jobs)
        order, runs = _kernels.time_order(order32, offsets, t, valid, shared=True)
        np.testing.assert_array_equal(order, _kernels.time_order(order32, offsets, t, valid))
        assert runs.tolist() == [0, 40, 41, 80, 80, 100, 101, 120, 140, 200]
        every = _shared(t, order, offsets, valid).tolist()
        assert every == ([0, 40, 41, 80, 80, 100, 101, 120, 140, 200] if float_times
                         else [0, 40, 41, 80, 80, 100, 101, 120, 120, 140, 140, 200])
    rising = np.sort(t)
    assert _kernels.time_order(order32, offsets, rising, None if valid is None else np.ones_like(valid),
                               shared=True)[1] is None


def _moved_case(rng, float_times):
    """A shuffled panel of 150 items in two runs with times of their own (items 0-69,
    70-147), item 148 one row shorter and item 149 with a time of its own (outside any
    run), and for integer times rows without a time at the last date of items 100-147."""
    p = panel(rng, n_items=150, float_times=float_times)
    item, date = p["item"], p["date"]
    t = p["t"] + np.where(item >= 70, 1, 0).astype(p["t"].dtype)
    t[(item == 149) & (date == 12)] += 1
    valid = None if float_times else (~((item >= 100) & (item < 148) & (date == 29))).view(np.uint8)
    keep = ~((item == 148) & (date == 29))
    x, t, item, date = p["x"][keep], t[keep], item[keep], date[keep]
    valid = None if valid is None else valid[keep]
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.r_[0, np.cumsum(np.bincount(item))].astype(np.int64)
    perm = rng.permutation(x.size)
    shuffled = np.argsort(perm)[order]
    return dict(x=x, t=t, valid=valid, order=order, offsets=offsets, perm=perm, back=np.argsort(perm),
                t_perm=t[perm], valid_perm=None if valid is None else valid[perm], shuffled=shuffled)


def _roll_moved(c, stat, x, y, mask, shared, moves, k=10.0):
    args = (stat, x, y, c["t_perm"]) if c["valid"] is None else (stat, x, y, c["t_perm"], c["valid_perm"])
    kernel = _kernels.roll_stat if c["valid"] is None and c["t"].dtype == np.float64 else _kernels.roll_stat_int
    if kernel is _kernels.roll_stat_int and c["valid"] is None:
        args = args + (None,)
    return kernel(*args, c["shuffled"], c["offsets"], k, mask, None, shared, moves)


@pytest.mark.parametrize("float_times", [False, True])
def test_moved_rows_give_the_bits_of_the_rows_read_through_the_order(rng, jobs, float_times):
    # Every statistic (pairs with a second column), float64 and float32 values (int16
    # ones are not moved), a mask, narrow and wide windows, 1 and 8 threads: moving the
    # rows of the runs changes no bit. The batch holding the odd values, the groups
    # outside the runs and the last groups of a run (too few for the lanes) go to the
    # tiles, and their values come back through the moves all the same.
    c = _moved_case(rng, float_times)
    shared = _shared(c["t_perm"], c["shuffled"], c["offsets"], c["valid_perm"])
    assert shared.tolist() == [0, 70, 70] + ([148] if float_times else [100, 100, 148])
    moves = _kernels.roll_moves(c["shuffled"], c["offsets"], shared, None)
    assert moves.n_slots == c["x"].size - 2 * 30 + 1 and 2 * moves.n_rows <= moves.nbytes <= 5 * moves.n_rows
    x64 = c["x"][c["perm"]]
    with np.errstate(over="ignore"):
        x32 = x64.astype(np.float32)
    y = (rng.normal(0, 1, x64.size) + np.nan_to_num(x64, posinf=0, neginf=0, nan=0) * .5).round(1)
    y[rng.random(y.size) < .05] = np.nan
    x16 = np.nan_to_num(x64, posinf=9, neginf=-9).clip(-3e4, 3e4).astype(np.int16)
    mask = rng.random(x64.size) < .8
    cases = [(x64, s) for s in STATS + ["skew", "kurt", "count", "nonan", "corr", "beta"]]
    cases += [(x32, s) for s in ("mean", "std", "min", "rank", "cov")] + [(x16, "mean")]
    for x, stat in cases:
        with np.errstate(over="ignore"):
            yy = None if stat not in ("corr", "cov", "beta") else y.astype(x.dtype)
        for m in (None, mask):
            for k in (10.0, 1e9):
                for n_jobs in (1, 8):
                    jobs(n_jobs)
                    want = _roll_moved(c, stat, x, yy, m, shared, None, k)
                    got = _roll_moved(c, stat, x, yy, m, shared, moves, k)
                    np.testing.assert_array_equal(
                        got.view(np.uint32), want.view(np.uint32),
                        err_msg=f"{stat} {x.dtype} k={k} mask={m is not None} jobs={n_jobs}")
    # and the values of the sorted rows, as the tiles give them
    want = roll_in_tiles("std", c["x"], c["t"], c["order"], c["offsets"], 10.0, None, c["valid"])
    same_bits(_roll_moved(c, "std", x64, None, None, shared, moves)[c["back"]], want, "tiles")


def test_moves_leave_the_rows_of_a_grid_in_place(rng, jobs):
    # A panel stored date-major but for its last 40 items, shuffled among themselves:
    # the runs overlapping the grid stay where they are, the rest are moved.
    p = panel(rng, n_items=150)
    n = p["x"].size
    tail = np.flatnonzero(p["item"] >= 110)
    rows = np.arange(n)
    rows[tail] = rng.permutation(tail)
    x, t, item, date = (p[c][rows] for c in ("x", "t", "item", "date"))
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = p["offsets"]
    grid = _kernels.roll_grid(t, None, order, offsets)
    shared = _shared(t, order, offsets)
    moves = _kernels.roll_moves(order, offsets, shared, grid)
    assert grid.tolist() == [0, 110] and shared.tolist() == [0, 150]  # one run, overlapping the grid
    assert moves.n_slots == 0
    moves = _kernels.roll_moves(order, offsets, np.array([0, 110, 110, 150], np.int64), grid)
    assert moves.n_slots == 40 * 30
    for stat in ("mean", "max", "rank"):
        for n_jobs in (1, 8):
            jobs(n_jobs)
            want = _kernels.roll_stat_int(stat, x, None, t, None, order, offsets, 7.0, None, grid,
                                          np.array([0, 110, 110, 150], np.int64))
            got = _kernels.roll_stat_int(stat, x, None, t, None, order, offsets, 7.0, None, grid,
                                         np.array([0, 110, 110, 150], np.int64), moves)
            same_bits(got, want, f"{stat} jobs={n_jobs}")


def test_moves_are_checked_against_their_layout(rng):
    c = _moved_case(rng, False)
    shared = _shared(c["t_perm"], c["shuffled"], c["offsets"], c["valid_perm"])
    moves = _kernels.roll_moves(c["shuffled"], c["offsets"], shared, None)
    x = c["x"][c["perm"]]
    with pytest.raises(ValueError, match="roll_stat: moves: need the shared runs"):
        _roll_moved(c, "mean", x, None, None, None, moves)
    with pytest.raises(ValueError, match="roll_stat: moves: made for another layout"):
        _roll_moved(c, "mean", x, None, None, np.array([0, 70, 70, 148], np.int64), moves)
    with pytest.raises(TypeError, match="roll_stat: moves: expected"):
        _roll_moved(c, "mean", x, None, None, shared, "moves")
    bad = c["shuffled"].copy()
    bad[c["offsets"][40] + 2] = x.size
    with pytest.raises(IndexError, match="roll_moves: order"):
        _kernels.roll_moves(bad, c["offsets"], shared, None)
    bad[c["offsets"][40] + 2] = bad[c["offsets"][40] + 3]  # one row twice, one never
    with pytest.raises(ValueError, match="roll_moves: order: names a row twice"):
        _kernels.roll_moves(bad, c["offsets"], shared, None)
    for runs in ([140, 149], [20, 10], [0, 151]):  # groups of other lengths; not a run; beyond the groups
        with pytest.raises(ValueError, match="roll_moves: shared"):
            _kernels.roll_moves(c["shuffled"], c["offsets"], np.array(runs, np.int64), None)


def test_roll_keeps_the_moves_with_the_shared_runs(rng):
    # Worked out on the first call of a shuffled frame, kept with the runs (so with the
    # time order), rebuilt exactly when the order is; values as on the sorted frame.
    import polars as pl

    from kestrova.core.op._numba import Cohortix_master

    p = panel(rng, n_items=64)
    perm = rng.permutation(p["x"].size)
    frame = pl.DataFrame({"key": p["item"], "date": p["t"], "x": p["x"], "m": rng.random(p["x"].size) < .9})

    def roll_mean(df, caches, mask=None):
        return Cohortix_master(df, ["key"], ["x"], "roll_mean", "date", 7, *caches, "T0.key", {}, mask)

    want = roll_mean(frame, ({}, {}))
    caches = ({}, {})
    shuffled = frame[perm]
    same_bits(roll_mean(shuffled, caches), want[perm], "first call")
    entry = caches[0]["roll_shared(T0.key, date)"]
    moves = entry[2][0]
    assert moves.n_slots == p["x"].size
    same_bits(roll_mean(shuffled, caches), want[perm], "cached")
    same_bits(roll_mean(shuffled, caches, shuffled["m"].to_numpy()), roll_mean(frame, ({}, {}), frame["m"].to_numpy())[perm],
              "masked")
    assert caches[0]["roll_shared(T0.key, date)"] is entry and entry[2] == [moves]
    other_values = shuffled.with_columns(pl.col("x") * 2)
    roll_mean(other_values, caches)
    assert caches[0]["roll_shared(T0.key, date)"][2] == [moves]  # same order: same moves
    later = shuffled.with_columns(pl.col("date") + (pl.col("key") >= 32).cast(pl.Int32))
    roll_mean(later, caches)
    fresh = caches[0]["roll_shared(T0.key, date)"]
    assert fresh is not entry and fresh[2][0] is not moves and fresh[2][0].n_slots == p["x"].size
    same_bits(roll_mean(later, caches), roll_mean(later, ({}, {})), "rewritten times")


@pytest.mark.parametrize("float_times", [False, True])
def test_shifted_merge_roll_of_a_shuffled_table_with_itself(rng, jobs, float_times):
    # Both sides the same shuffled rows, with shifts: the table's own layout, shared runs
    # and moves serve it, giving the bits of the general path (a right side of another
    # key type), ties in time and rows without a time included; and a ragged table of
    # groups that share nothing.
    import polars as pl

    from kestrova.core.op._numba_merge_roll import OP_merge_master

    p = panel(rng, n_items=96, float_times=float_times)
    t = pl.Series("t", p["t"])
    t = t.scatter(np.flatnonzero((p["item"] % 7 == 3) & (p["date"] == 29)), None)
    perm = rng.permutation(p["x"].size)
    panel_df = pl.DataFrame({"k": p["item"].astype(np.int32), "t": t, "v": p["x"]})[perm]
    n = 3000
    ragged = pl.DataFrame({"k": rng.integers(0, 40, n).astype(np.int32), "t": rng.integers(0, 60, n),
                           "v": rng.normal(size=n).round(1)})
    stats = ("mean", "sum", "std", "max", "median", "count", "nan", "kurt")
    for df in (panel_df, ragged):
        general_R = df.with_columns(pl.col("k").cast(pl.Int64))
        for stat in stats:
            for shift_t, shift_k in [(3, 0), (0, 2), (1.5, 1)]:
                for n_jobs in (1, 8):
                    jobs(n_jobs)
                    caches = ({}, {}, {})
                    args = ("merge_roll_" + stat, 10)
                    got = [OP_merge_master(df, ["k"], "t", df.select("k", "t", "v"), ["k"], "t", "v", *args,
                                           *caches, "T0.k", "T1.k", shift_t, shift_k) for _ in range(2)]
                    want = OP_merge_master(df, ["k"], "t", general_R, ["k"], "t", "v", *args, {}, {}, {},
                                           "T0.k", "T1.k", shift_t, shift_k)
                    for g in got:  # first call and cached
                        np.testing.assert_array_equal(g.view(np.uint32), want.view(np.uint32),
                                                      err_msg=f"{stat} {shift_t} {shift_k} jobs={n_jobs}")
    assert caches[0]["roll_shared(T0.k, t)"][2] == []  # the ragged table: no run to move
    entry = ({}, {}, {})
    OP_merge_master(panel_df, ["k"], "t", panel_df, ["k"], "t", "v", "merge_roll_mean", 10, *entry, "T0.k",
                    "T0.k", 1, 0)
    assert entry[0]["roll_shared(T0.k, t)"][2][0].n_slots > p["x"].size // 2


def test_roll_stat_shifts_are_checked(rng):
    p = panel(rng, n_items=8)
    args = (p["x"], None, p["t"], None, p["order"], p["offsets"], 5.0, None)
    with pytest.raises(ValueError, match="roll_stat: shift_k: must not be negative"):
        _kernels.roll_stat_int("mean", *args, shift_k=-1)
    with pytest.raises(ValueError, match="roll_stat: shift_t"):
        _kernels.roll_stat_int("mean", *args, shift_t=float("nan"))
    with pytest.raises(ValueError, match="takes no shifts"):
        _kernels.roll_stat_int("rank", *args, shift_t=1.0)


def test_moves_of_a_panel_of_many_blocks_and_chunks(rng, jobs):
    # 400,000 rows: a dozen blocks of slots and several chunks of rows, so that each
    # thread's write buffers run on across its chunks and meet another thread's in the
    # middle of a bucket; a few rows outside the run stay where they are.
    p = panel(rng, n_dates=80, n_items=5000)
    perm, shuffled = shuffle(rng, p)
    t = p["t"][perm].copy()
    t[shuffled[p["offsets"][4999]]] += 1  # the last item's first time of its own
    shared = _shared(t, shuffled, p["offsets"])
    assert shared.tolist() == [0, 4999]
    moves = _kernels.roll_moves(shuffled, p["offsets"], shared, None)
    assert moves.n_slots == 4999 * 80
    x64 = p["x"][perm]
    mask = rng.random(x64.size) < .8
    with np.errstate(over="ignore"):
        x32 = x64.astype(np.float32)
    for x in (x64, x32):
        for stat, m in (("mean", None), ("min", mask), ("std", mask)):
            for n_jobs in (1, 3, 8):
                jobs(n_jobs)
                want = _kernels.roll_stat_int(stat, x, None, t, None, shuffled, p["offsets"], 10.0, m, None, shared)
                got = _kernels.roll_stat_int(stat, x, None, t, None, shuffled, p["offsets"], 10.0, m, None, shared,
                                             moves)
                same_bits(got, want, f"{stat} {x.dtype} mask={m is not None} jobs={n_jobs}")


def test_moved_bands_read_whole_and_from_their_middle(rng, jobs):
    # Groups of 4096 rows: a moved run of 168 items lies in bands of 128 and 40 lanes.
    # Item 0 has times of its own and goes to a tile with the first 7 items of the run,
    # so the next batch starts in the middle of the first band and reads it a step at a
    # time; the second band is read whole, where it lies.
    n_dates, n_items = 4096, 169
    date = np.repeat(np.arange(n_dates), n_items)
    item = np.tile(np.arange(n_items), n_dates)
    t = (date * 2 + (item == 0)).astype(np.int32)
    x64 = rng.normal(0, 1, date.size).round(2)
    x64[rng.random(x64.size) < .02] = np.nan
    y = x64 * .5 + rng.normal(0, 1, x64.size)
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.arange(n_items + 1, dtype=np.int64) * n_dates
    perm = rng.permutation(x64.size)
    shuffled = np.argsort(perm)[order]
    x64, y, t = x64[perm], y[perm], t[perm]
    mask = rng.random(x64.size) < .9
    shared = _shared(t, shuffled, offsets)
    assert shared.tolist() == [1, 169]
    moves = _kernels.roll_moves(shuffled, offsets, shared, None)
    assert moves.n_slots == 168 * n_dates
    for stat, x, yy, m in (("mean", x64.astype(np.float32), None, mask), ("std", x64, None, None),
                           ("max", x64, None, mask), ("corr", x64, y, None)):
        for n_jobs in (1, 8):
            jobs(n_jobs)
            want = _kernels.roll_stat_int(stat, x, yy, t, None, shuffled, offsets, 50.0, m, None, shared)
            got = _kernels.roll_stat_int(stat, x, yy, t, None, shuffled, offsets, 50.0, m, None, shared, moves)
            same_bits(got, want, f"{stat} {x.dtype} mask={m is not None} jobs={n_jobs}")
