"""Panels stored date by date: their grid runs (roll_grid), worked out once with the time
order and cached with it, and the windows that take them give the same bits as without;
the column digest that tells a cached order from a stale one."""
import numpy as np
import polars as pl
import pytest

from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master

from _layouts import by_key

MOMENTS = ["mean", "sum", "var", "std", "zscore"]


def date_major(rng, n_dates=40, n_items=120, float_times=False):
    """Items side by side at every date (items >= n_items - 3 lack some dates), NaN,
    one item that changes scale (its sums are recounted), one constant item."""
    date = np.repeat(np.arange(n_dates), n_items)
    item = np.tile(np.arange(n_items), n_dates)
    x = rng.normal(3, 2, date.size).round(2)
    x[rng.random(x.size) < .05] = np.nan
    x[item == 9] *= np.where(date[item == 9] < n_dates // 2, 1e7, 1e-4)
    x[item == 5] = 1.5
    keep = ~((item >= n_items - 3) & (rng.random(date.size) < .3))
    date, item, x = date[keep], item[keep], x[keep]
    t = date * 2.5 if float_times else (date * 3).astype(np.int32)
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.zeros(n_items + 1, np.int64)
    offsets[1:] = np.cumsum(np.bincount(item, minlength=n_items))
    return dict(x=x, t=t, item=item, date=date, order=order, offsets=offsets, n_items=n_items)


def roll(stat, x, t, order, offsets, k, mask, grid):
    if t.dtype == np.float64:
        return _kernels.roll_stat(stat, x, None, t, order, offsets, k, mask, grid)
    return _kernels.roll_stat_int(stat, x, None, t, None, order, offsets, k, mask, grid)


@pytest.mark.parametrize("float_times", [False, True])
def test_grid_runs(rng, float_times):
    p = date_major(rng, float_times=float_times)
    grid = _kernels.roll_grid(p["t"], None, p["order"], p["offsets"])
    np.testing.assert_array_equal(grid, [0, p["n_items"] - 3])  # the last items have other lengths
    # One item whose time differs at one date leaves the run there.
    t = p["t"].copy()
    t[(p["item"] == 60) & (p["date"] == 7)] += 1
    np.testing.assert_array_equal(_kernels.roll_grid(t, None, p["order"], p["offsets"]),
                                  [0, 60, 61, p["n_items"] - 3])
    # Shuffled rows: no run; runs too short for a grid batch are not named.
    perm = rng.permutation(p["x"].size)
    shuffled = np.argsort(perm)[p["order"]]
    assert _kernels.roll_grid(p["t"][perm], None, shuffled, p["offsets"]).size == 0
    few = date_major(rng, n_items=20, float_times=float_times)
    assert _kernels.roll_grid(few["t"], None, few["order"], few["offsets"]).size == 0


@pytest.mark.parametrize("float_times", [False, True])
def test_windows_over_grid_runs_give_the_same_bits(rng, float_times):
    # float32 and float64 values are stepped and finished in one pass straight from the
    # column, other types through the general reader; the same rows shuffled (read into
    # tiles), masks, recounts, odd values (which send a batch back to the tiles), a grid
    # found by the driver itself and thread counts change no bit.
    p = date_major(rng, float_times=float_times)
    grid = _kernels.roll_grid(p["t"], None, p["order"], p["offsets"])
    perm = rng.permutation(p["x"].size)
    inv = np.argsort(perm)
    shuffled = inv[p["order"]]
    mask = rng.random(p["x"].size) < .8
    odd = p["x"].copy()
    odd[(p["item"] == 70) & (p["date"] == 3)] = 1e200
    odd[(p["item"] == 71) & (p["date"] == 30)] = np.inf
    columns = {"f8": p["x"], "f4": p["x"].astype(np.float32),
               "i2": np.nan_to_num(p["x"]).clip(-3e4, 3e4).astype(np.int16), "odd": odd}
    before = _kernels.get_n_jobs()
    try:
        for stat in MOMENTS + ["count", "min", "max", "median", "rank"]:
            for name, x in columns.items():
                for m in (None, mask):
                    for k in (7.0, 1e9):
                        want = roll(stat, x[perm], p["t"][perm], shuffled, p["offsets"], k,
                                    None if m is None else m[perm], None)[inv]
                        for jobs, g in [(1, grid), (8, grid), (1, None)]:
                            _kernels.set_n_jobs(jobs)
                            got = roll(stat, x, p["t"], p["order"], p["offsets"], k, m, g)
                            np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32),
                                                          err_msg=f"{stat} {name} k={k} mask={m is not None}")
    finally:
        _kernels.set_n_jobs(before)


def test_merge_roll_over_grid_runs_gives_the_same_bits(rng):
    p = date_major(rng)
    t_q = p["t"] + 1
    grid_s = _kernels.roll_grid(p["t"], None, p["order"], p["offsets"])
    grid_q = _kernels.roll_grid(t_q, None, p["order"], p["offsets"])
    groups = np.arange(p["n_items"], dtype=np.int64)
    x = p["x"].astype(np.float32)
    for stat in ("mean", "std", "var"):
        for shift_t, shift_k in [(0.0, 0), (2.0, 1)]:
            def merge(*grids):
                return _kernels.merge_roll_stat_int(stat, x, p["t"], None, p["order"], p["offsets"], t_q, None,
                                                    p["order"], p["offsets"], groups, 9.0, shift_t, shift_k, *grids)
            want = merge(None, None)
            for grids in [(grid_s, grid_q), (None, grid_q), (grid_s, None)]:
                np.testing.assert_array_equal(merge(*grids).view(np.uint32), want.view(np.uint32),
                                              err_msg=f"{stat} {shift_t} {shift_k}")


def test_bad_grid_is_refused(rng):
    p = date_major(rng)
    x, t, order, offsets = p["x"], p["t"], p["order"], p["offsets"]
    n = p["n_items"]
    for grid, error, match in [
        (np.array([0, 40, 50], np.int64), ValueError, "pairs"),
        (np.array([40, 60, 0, 20], np.int64), ValueError, "ascending"),
        (np.array([0, n + 1], np.int64), ValueError, "ascending"),
        (np.array([n - 10, n], np.int64), ValueError, "other lengths"),
        (np.array([0, 40], np.float64), TypeError, "grid"),
    ]:
        with pytest.raises(error, match=match):
            roll("mean", x, t, order, offsets, 5.0, None, grid)
    with pytest.raises(ValueError, match="grid_query"):
        _kernels.merge_roll_stat_int("mean", x, t, None, order, offsets, t, None, order, offsets,
                                     np.arange(n, dtype=np.int64), 5.0, 0.0, 0, None, np.array([5, 2], np.int64))
    # A run named over rows that are no grid still reads nothing outside the table.
    bad = order.copy()
    bad[0] = x.size - 1  # the first lane's first row: the other lanes would lie past the end
    with pytest.raises(IndexError, match="roll_stat: order"):
        roll("mean", x, t, bad, offsets, 5.0, None, np.array([0, n - 3], np.int64))


def test_cached_grid_follows_its_columns(rng):
    # The grid is cached with the time order: a frame whose times or keys changed (so that
    # the items no longer share their dates) gets a new order and grid, never the old ones.
    p = date_major(rng, n_dates=30, n_items=80)
    df = pl.DataFrame({"item": p["item"], "date": p["date"].astype(np.int32), "x": p["x"].astype(np.float32)})
    caches = ({}, {})
    got = Cohortix_master(df, ["item"], ["x"], "roll_std", "date", 5, *caches, "T0.item", {}, None)
    entry = caches[0]["time_order(T0.item, date)"]
    np.testing.assert_array_equal(entry[2], [0, 77])
    for changed in (df.with_columns(pl.when(pl.col("item") == 40).then(pl.col("date") * 2).otherwise(pl.col("date"))
                                    .alias("date")),
                    df.with_columns(pl.when(pl.col("item") == 41).then(pl.lit(42)).otherwise(pl.col("item"))
                                    .alias("item"))):
        again = Cohortix_master(changed, ["item"], ["x"], "roll_std", "date", 5, *caches, "T0.item", {}, None)
        fresh = Cohortix_master(changed, ["item"], ["x"], "roll_std", "date", 5, {}, {}, "T0.item", {}, None)
        np.testing.assert_array_equal(again.view(np.uint32), fresh.view(np.uint32))
        assert not np.array_equal(again, got, equal_nan=True)
    assert by_key(df, "item", "date", "T0.item", caches)[0] is not entry[0]


@pytest.mark.parametrize("stat", ["std", "mean", "median", "max", "count"])
def test_keys_in_another_order_than_their_rows_take_the_grid(rng, stat):
    # Keys that sort apart from their rows (ids derived from a digest, say): the time
    # order is renumbered by first row, so the items still run as one grid, with the
    # bits of the items keyed in row order; shuffled rows keep the order by key.
    p = date_major(rng, n_dates=30, n_items=80)
    label = rng.permutation(80).astype(np.int64) * 7919 - 50_000
    df = pl.DataFrame({"item": p["item"], "key": label[p["item"]], "date": p["date"].astype(np.int32),
                       "x": p["x"].astype(np.float32)})
    want = Cohortix_master(df, ["item"], ["x"], "roll_" + stat, "date", 5, {}, {}, "T0.item", {}, None)
    caches = ({}, {})
    mask = rng.random(df.height) < .9
    for m in (None, mask):
        got = Cohortix_master(df, ["key"], ["x"], "roll_" + stat, "date", 5, *caches, "T0.key", {}, m)
        ref = want if m is None else Cohortix_master(df, ["item"], ["x"], "roll_" + stat, "date", 5, {}, {},
                                                     "T0.item", {}, m)
        np.testing.assert_array_equal(got.view(np.uint32), ref.view(np.uint32))
    # a merge_roll of the table with itself takes the same renumbered order
    merged = OP_merge_master(df, ["key"], "date", df, ["key"], "date", "x", "merge_roll_" + stat, 5,
                             *caches, {}, "T0.key", "T0.key")
    np.testing.assert_array_equal(merged.view(np.uint32), want.view(np.uint32))
    entry = caches[0]["time_order(T0.key, date)"]
    assert entry[2].size == 0  # by key, no two neighbouring groups sit side by side
    assert entry[3][2].tolist() == [0, 77] and entry[3][0].tolist() == p["order"].tolist()
    # the renumbered order follows its columns as the time order does
    changed = df.with_columns(pl.when(pl.col("item") == 40).then(pl.col("date") * 2).otherwise(pl.col("date"))
                              .alias("date"))
    again = Cohortix_master(changed, ["key"], ["x"], "roll_" + stat, "date", 5, *caches, "T0.key", {}, None)
    fresh = Cohortix_master(changed, ["item"], ["x"], "roll_" + stat, "date", 5, {}, {}, "T0.item", {}, None)
    np.testing.assert_array_equal(again.view(np.uint32), fresh.view(np.uint32))
    perm = rng.permutation(df.height)
    shuffled = df[perm]
    caches = ({}, {})
    got = Cohortix_master(shuffled, ["key"], ["x"], "roll_" + stat, "date", 5, *caches, "T0.key", {}, None)
    np.testing.assert_array_equal(got.view(np.uint32), want[perm].view(np.uint32))
    assert caches[0]["time_order(T0.key, date)"][3] == ()


def test_merge_roll_keeps_the_grids_of_both_sides(rng):
    p = date_major(rng, n_dates=30, n_items=80)
    df = pl.DataFrame({"item": p["item"], "date": p["date"].astype(np.int32), "x": p["x"].astype(np.float32)})
    caches = ({}, {})
    args = (df, ["item"], "date", df.clone(), ["item"], "date", "x", "merge_roll_mean", 6, *caches, {},
            "T0.item", "T1.item", 1, 2)
    first = OP_merge_master(*args)
    assert caches[0]["time_order(T0.item, date)"][2].tolist() == [0, 77]
    assert caches[0]["time_order(T1.item, date)"][2].tolist() == [0, 77]
    np.testing.assert_array_equal(OP_merge_master(*args).view(np.uint32), first.view(np.uint32))
    fresh = OP_merge_master(*args[:7], "merge_roll_mean", 6, {}, {}, {}, "T0.item", "T1.item", 1, 2)
    np.testing.assert_array_equal(fresh.view(np.uint32), first.view(np.uint32))


def test_digest_sees_every_change(rng):
    a = rng.integers(0, 1000, 100_003).astype(np.int32)
    base = _kernels.digest(a)
    assert _kernels.digest(a.copy()) == base
    seen = {base}
    for i in (0, 7, 8, 63, 64, 5_000, 100_002):  # every word of a stripe, the tail
        b = a.copy()
        b[i] += 1
        seen.add(_kernels.digest(b))
    a[[10, 200, 3, 30_000]] = [1, 2, 3, 4]
    base = _kernels.digest(a)
    seen.add(base)
    for i, j in [(10, 200), (3, 30_000)]:  # two values swapped, near and far apart
        swapped = a.copy()
        swapped[[i, j]] = swapped[[j, i]]
        seen.add(_kernels.digest(swapped))
    seen.add(_kernels.digest(a[:-1]))
    assert len(seen) == 12
    before = _kernels.get_n_jobs()
    try:
        big = rng.integers(0, 2**62, 600_000)  # several blocks
        digests = set()
        for jobs in (1, 3, 8):
            _kernels.set_n_jobs(jobs)
            digests.add(_kernels.digest(big))
        assert len(digests) == 1
    finally:
        _kernels.set_n_jobs(before)


def _mix64(z):
    z = np.uint64(z)
    z ^= z >> np.uint64(30)
    z *= np.uint64(0xbf58476d1ce4e5b9)
    z ^= z >> np.uint64(27)
    z *= np.uint64(0x94d049bb133111eb)
    return z ^ (z >> np.uint64(31))


def _digest_reference(data):
    """The column digest in numpy: eight accumulators over stripes of eight words, each
    word keyed by its place in a run of 16 stripes, the product of its halves to its own
    accumulator and itself to its neighbour's, a scramble after every run; blocks of
    1 MiB digested apart and chained."""
    u64 = np.uint64
    s = u64(0x243f6a8885a308d3)
    keys = []
    for _ in range(16 * 8 + 8):
        s += u64(0x9e3779b97f4a7c15)
        keys.append(_mix64(s))
    stripe_keys, scramble_keys = np.array(keys[:128], np.uint64).reshape(16, 8), np.array(keys[128:], np.uint64)

    def scramble(acc):
        return (acc ^ (acc >> u64(47)) ^ scramble_keys) * u64(0x9e3779b1)

    def stripes(words, acc, key_rows):
        k = words ^ key_rows
        return acc + ((k & u64(0xffffffff)) * (k >> u64(32)) + words[:, [1, 0, 3, 2, 5, 4, 7, 6]]).sum(axis=0, dtype=np.uint64)

    def chunk(b):
        acc = scramble_keys.copy()
        n_stripes = len(b) // 64
        words = np.frombuffer(b[:n_stripes * 64], np.uint64).reshape(-1, 8)
        full = n_stripes // 16 * 16
        for r in range(0, full, 16):
            acc = scramble(stripes(words[r:r + 16], acc, stripe_keys))
        acc = stripes(words[full:], acc, stripe_keys[:n_stripes - full])
        if len(b) % 64:
            last = np.frombuffer(b[n_stripes * 64:] + bytes(64 - len(b) % 64), np.uint64).reshape(1, 8)
            acc = stripes(last, acc, stripe_keys[15:])
        d = _mix64(len(b))
        for a in scramble(acc):
            d = _mix64(d ^ a)
        return d

    b = np.ascontiguousarray(data).tobytes()
    d = _mix64(u64(len(b)) ^ u64(0x6a09e667f3bcc908))
    for c, lo in enumerate(range(0, len(b), 1 << 20)):
        d = _mix64(d ^ chunk(b[lo:lo + (1 << 20)])) + u64(c)
    return int(d)


def test_digest_against_a_reference(rng):
    # Every length of a tail, a run of stripes cut short, blocks of 1 MiB and a last one
    # cut short: the digest of numpy's arithmetic, whatever the width of the steps.
    with np.errstate(over="ignore"):
        for n in (0, 1, 7, 63, 64, 65, 1023, 1024, 1025, 4099, (1 << 20) + 4099, 3 << 20):
            b = rng.integers(0, 256, n, dtype=np.uint8)
            assert _kernels.digest(b) == _digest_reference(b), n


STATES = ["skew", "kurt", "count", "nonan", "nan", "corr", "cov", "beta"]
PAIRS = ("corr", "cov", "beta")


def pair_column(rng, p):
    """A second column for the pair statistics: its own NaN, a constant item, one item
    that changes scale, an infinity and a value too large to square."""
    y = (0.5 * np.nan_to_num(p["x"]) + rng.normal(0, 1, p["x"].size)).round(1)
    y[rng.random(y.size) < .05] = np.nan
    y[p["item"] == 6] = -4.0
    y[p["item"] == 11] *= np.where(p["date"][p["item"] == 11] < 20, 1e-5, 1e6)
    y[(p["item"] == 72) & (p["date"] == 12)] = -np.inf
    y[(p["item"] == 73) & (p["date"] == 5)] = 3e160
    return y


def roll2(stat, x, y, t, order, offsets, k, mask, grid):
    y = y if stat in PAIRS else None
    if t.dtype == np.float64:
        return _kernels.roll_stat(stat, x, y, t, order, offsets, k, mask, grid)
    return _kernels.roll_stat_int(stat, x, y, t, None, order, offsets, k, mask, grid)


@pytest.mark.parametrize("times", ["int", "float", "tied"])
def test_window_states_over_grid_runs_give_the_same_bits(rng, times):
    # Counts, skew, kurt and the pair statistics over grid runs: the same bits as the
    # same rows shuffled (read into tiles), for float64, float32 (stepped straight from
    # the column) and int16 values, with and without a mask, with recounts, constant
    # windows, infinities and values too large to square (their batches go back to the
    # tiles), at 1 and 8 threads. Tied times move several rows in and out at one step.
    p = date_major(rng, float_times=times == "float")
    t = p["t"] if times != "tied" else (p["date"] // 2 * 3).astype(np.int32)
    grid = _kernels.roll_grid(t, None, p["order"], p["offsets"])
    assert grid.size == 2
    perm = rng.permutation(p["x"].size)
    inv = np.argsort(perm)
    shuffled = inv[p["order"]]
    mask = rng.random(p["x"].size) < .8
    y = pair_column(rng, p)
    odd = p["x"].copy()
    odd[(p["item"] == 70) & (p["date"] == 3)] = 1e200
    odd[(p["item"] == 71) & (p["date"] == 30)] = np.inf
    with np.errstate(over="ignore"):  # 3e160 becomes an infinity in float32
        y4 = y.astype(np.float32)
    columns = {"f8": (p["x"], y), "f4": (p["x"].astype(np.float32), y4),
               "i2": (np.nan_to_num(p["x"]).clip(-3e4, 3e4).astype(np.int16), y), "odd": (odd, y)}
    before = _kernels.get_n_jobs()
    try:
        for stat in STATES:
            for name, (x, yy) in columns.items():
                for m in (None, mask):
                    for k in (7.0, 1e9):
                        want = roll2(stat, x[perm], yy[perm], t[perm], shuffled, p["offsets"], k,
                                     None if m is None else m[perm], None)[inv]
                        for jobs, g in [(1, grid), (8, grid), (8, None)]:
                            _kernels.set_n_jobs(jobs)
                            got = roll2(stat, x, yy, t, p["order"], p["offsets"], k, m, g)
                            np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32),
                                                          err_msg=f"{stat} {name} k={k} mask={m is not None}")
                        if name == "f8" and m is None and k == 1e9 and stat in ("skew", "kurt", "cov"):
                            # a constant window has no spread: exactly 0 once it holds enough values
                            const = got[(p["item"] == 5) & (p["date"] >= 8)]
                            assert np.all(const == 0), stat
    finally:
        _kernels.set_n_jobs(before)


@pytest.mark.parametrize("stat", STATES)
def test_window_states_over_grid_runs_match_pandas(rng, stat):
    # A float64 reference by pandas on sampled rows of a panel with NaN run as a grid.
    from test_rolling import brute_roll

    p = date_major(rng, n_dates=50, n_items=64, float_times=True)
    x = rng.standard_normal(p["x"].size)
    x[rng.random(x.size) < .1] = np.nan
    y = x * .3 + rng.standard_normal(x.size)
    y[rng.random(y.size) < .1] = np.nan
    mask = rng.random(x.size) < .85
    grid = _kernels.roll_grid(p["t"], None, p["order"], p["offsets"])
    rows = rng.choice(x.size, 60, replace=False)
    for m in (None, mask):
        got = roll2(stat, x, y, p["t"], p["order"], p["offsets"], 12.0, m, grid)
        want = brute_roll(stat, x, y if stat in PAIRS else None, p["t"], p["item"], 12.0, m, rows=rows)
        tol = 2e-3 if stat in ("skew", "kurt") else 2e-5
        np.testing.assert_allclose(got[rows], want[rows], rtol=tol, atol=tol, err_msg=f"{stat} mask={m is not None}")


@pytest.mark.parametrize("float_times", [False, True])
def test_merge_roll_window_states_over_grid_runs_give_the_same_bits(rng, float_times):
    # Across two tables with shifts: the source rows in place (grid runs named on both
    # sides, or found by the driver) against the same source rows shuffled.
    p = date_major(rng, float_times=float_times)
    t = p["t"]
    t_q = t + 1 if float_times else t
    grid_s = _kernels.roll_grid(t, None, p["order"], p["offsets"])
    grid_q = _kernels.roll_grid(t_q, None, p["order"], p["offsets"])
    groups = np.arange(p["n_items"], dtype=np.int64)
    perm = rng.permutation(p["x"].size)
    inv = np.argsort(perm)
    before = _kernels.get_n_jobs()

    def merge(stat, x, ts, order, k, shift_t, shift_k, *grids):
        if float_times:
            return _kernels.merge_roll_stat(stat, x, ts, order, p["offsets"], t_q, p["order"], p["offsets"],
                                            groups, k, shift_t, shift_k, *grids)
        return _kernels.merge_roll_stat_int(stat, x, ts, None, order, p["offsets"], t_q, None, p["order"],
                                            p["offsets"], groups, k, shift_t, shift_k, *grids)
    try:
        for stat in ("count", "nonan", "nan", "skew", "kurt"):
            for x in (p["x"], p["x"].astype(np.float32)):
                for k, shift_t, shift_k in [(9.0, 0.0, 0), (9.0, 2.0, 1), (1e9, 0.0, 3)]:
                    want = merge(stat, x[perm], t[perm], inv[p["order"]], k, shift_t, shift_k)
                    for jobs, grids in [(1, (grid_s, grid_q)), (8, (grid_s, grid_q)), (8, (None, None))]:
                        _kernels.set_n_jobs(jobs)
                        got = merge(stat, x, t, p["order"], k, shift_t, shift_k, *grids)
                        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32),
                                                      err_msg=f"{stat} {x.dtype} {k} {shift_t} {shift_k}")
    finally:
        _kernels.set_n_jobs(before)


@pytest.mark.parametrize("n_lanes", [33, 36, 39, 44, 47])
def test_steps_of_every_width_give_the_same_bits(rng, n_lanes):
    # The fused steps take eight lanes at a time where the processor can, then four, then
    # one: grid runs of lane counts that leave every kind of remainder, float32 and
    # float64, masked or not, windows that only grow and windows that slide, against
    # the same rows shuffled onto the tiles.
    p = date_major(rng, n_dates=60, n_items=n_lanes + 3)
    grid = _kernels.roll_grid(p["t"], None, p["order"], p["offsets"])
    np.testing.assert_array_equal(grid, [0, n_lanes])
    y = pair_column(rng, p)
    perm = rng.permutation(p["x"].size)
    inv = np.argsort(perm)
    shuffled = inv[p["order"]]
    mask = rng.random(p["x"].size) < .8
    before = _kernels.get_n_jobs()
    try:
        _kernels.set_n_jobs(1)
        for stat in MOMENTS + list(PAIRS):
            for dtype in (np.float32, np.float64):
                x = p["x"].astype(dtype)
                with np.errstate(over="ignore"):
                    yy = y.astype(dtype)
                for m in (None, mask):
                    for k in (10.0, 1e9):
                        want = roll2(stat, x[perm], yy[perm], p["t"][perm], shuffled, p["offsets"], k,
                                     None if m is None else m[perm], None)[inv]
                        got = roll2(stat, x, yy, p["t"], p["order"], p["offsets"], k, m, grid)
                        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32),
                                                      err_msg=f"{stat} {dtype.__name__} k={k} mask={m is not None}")
    finally:
        _kernels.set_n_jobs(before)


def _grid_runs_reference(t, valid, order, offsets, min_lanes=32):
    """Group g links to g - 1 when of one length, each row the row of g - 1 plus one,
    with the same time (NaN never) and validity."""
    n_groups = len(offsets) - 1
    link = np.zeros(n_groups, bool)
    for g in range(1, n_groups):
        a, b = order[offsets[g - 1]:offsets[g]], order[offsets[g]:offsets[g + 1]]
        if a.size != b.size or not a.size or not np.array_equal(b, a + 1) or (a >= t.size - 1).any():
            continue
        link[g] = (t[b] == t[a]).all() and (valid is None or np.array_equal(valid[b] != 0, valid[a] != 0))
    runs, g = [], 0
    while g < n_groups:
        e = g + 1
        while e < n_groups and link[e]:
            e += 1
        if e - g >= min_lanes:
            runs += [g, e]
        g = e
    return runs


@pytest.mark.parametrize("float_times", [False, True])
def test_grid_runs_of_many_lanes_against_a_reference(rng, float_times):
    # Runs of 600 lanes, compared in pieces of lanes: differences at the first and last
    # lanes of a piece, in the validity, a NaN time, at the first and the last date.
    p = date_major(rng, n_dates=6, n_items=600, float_times=float_times)
    item, date = p["item"], p["date"]
    for changes in ([], [(255, 0)], [(256, 5)], [(257, 2), (511, 3)], [(1, 0), (599, 5)], [(40, 1), (45, 1)]):
        t = p["t"].copy()
        for i, d in changes:
            t[(item == i) & (date == d)] += 1
        want = _grid_runs_reference(t, None, p["order"], p["offsets"])
        assert _kernels.roll_grid(t, None, p["order"], p["offsets"]).tolist() == want, changes
    if float_times:
        t = p["t"].copy()
        t[(item == 300) & (date == 4)] = np.nan
        want = _grid_runs_reference(t, None, p["order"], p["offsets"])
        assert want == [0, 300, 301, 597]
        assert _kernels.roll_grid(t, None, p["order"], p["offsets"]).tolist() == want
    else:
        valid = np.ones(date.size, np.uint8)
        valid[(item == 300) & (date == 5)] = 0
        valid[(item >= 400) & (item < 440) & (date == 5)] = 0  # together: a run of their own
        want = _grid_runs_reference(p["t"], valid, p["order"], p["offsets"])
        assert want == [0, 300, 301, 400, 400, 440, 440, 597]
        assert _kernels.roll_grid(p["t"], valid, p["order"], p["offsets"]).tolist() == want


@pytest.mark.parametrize("n_lanes", [33, 39, 47])
def test_recounts_reach_the_lanes_past_the_vector_steps(rng, n_lanes):
    # The lanes past the last four (stepped one by one) are tested for a recount as the
    # others are, not only when some vector lane asks for one: the last lanes of the run
    # change scale (x in the very last, y and both in the ones before it) while every
    # other lane stays tame, against the same rows shuffled onto the tiles.
    p = date_major(rng, n_dates=60, n_items=n_lanes + 3)
    item, date = p["item"], p["date"]
    x = np.nan_to_num(p["x"], nan=1.0)
    x[item == 9] = 3.0
    y = (0.5 * x + rng.normal(0, 1, x.size)).round(1)
    early = date < 30
    for i, (sx, sy) in {n_lanes - 1: (1e7, 1.0), n_lanes - 2: (1.0, 1e7), n_lanes - 3: (1e7, 1e7)}.items():
        sel = item == i
        x[sel] *= np.where(early[sel], sx, 1e-4 if sx > 1 else 1.0)
        y[sel] *= np.where(early[sel], sy, 1e-4 if sy > 1 else 1.0)
    grid = _kernels.roll_grid(p["t"], None, p["order"], p["offsets"])
    np.testing.assert_array_equal(grid, [0, n_lanes])
    perm = rng.permutation(x.size)
    inv = np.argsort(perm)
    shuffled = inv[p["order"]]
    before = _kernels.get_n_jobs()
    try:
        _kernels.set_n_jobs(1)
        for stat in MOMENTS + ["skew", "kurt"] + list(PAIRS):
            for dtype in (np.float32, np.float64):
                xx, yy = x.astype(dtype), y.astype(dtype)
                want = roll2(stat, xx[perm], yy[perm], p["t"][perm], shuffled, p["offsets"], 30.0, None, None)[inv]
                got = roll2(stat, xx, yy, p["t"], p["order"], p["offsets"], 30.0, None, grid)
                np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32),
                                              err_msg=f"{stat} {dtype.__name__}")
    finally:
        _kernels.set_n_jobs(before)


def test_results_too_large_for_the_caches_give_the_same_bits(rng):
    # A result of over 4M rows is stored past the caches by the eight-lane steps, at the
    # steps whose rows start 32-byte aligned (an odd number of items: every other date);
    # the same rows shuffled onto the tiles store as usual.
    n_dates, n_items = 4200, 1001
    date = np.repeat(np.arange(n_dates, dtype=np.int32), n_items)
    item = np.tile(np.arange(n_items), n_dates)
    x = rng.standard_normal(date.size).astype(np.float32)
    x[rng.random(x.size) < .01] = np.nan
    y = (0.5 * x + rng.standard_normal(x.size)).astype(np.float32)
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.arange(n_items + 1, dtype=np.int64) * n_dates
    grid = _kernels.roll_grid(date, None, order, offsets)
    np.testing.assert_array_equal(grid, [0, n_items])
    perm = rng.permutation(x.size)
    inv = np.argsort(perm)
    shuffled = inv[order]
    before = _kernels.get_n_jobs()
    try:
        for stat in ("mean", "std", "zscore", "kurt", "corr"):
            _kernels.set_n_jobs(8)
            want = roll2(stat, x[perm], y[perm], date[perm], shuffled, offsets, 20.0, None, None)[inv]
            for jobs in (1, 8):
                _kernels.set_n_jobs(jobs)
                got = roll2(stat, x, y, date, order, offsets, 20.0, None, grid)
                np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32), err_msg=f"{stat} {jobs}")
    finally:
        _kernels.set_n_jobs(before)


def long_panel(rng, n_items, n_dates, dtype, gaps, item_major=False):
    """Items side by side at every date (item_major: stored item by item, each with the
    table's in-place runs), each longer than a tile (2**15 rows): NaN, and (float64)
    values outside the usual band across the first cut, 2**15 rows in; gaps: dates with
    gaps and the last 20 dates without a time."""
    x = rng.normal(0, 1, (n_items, n_dates))
    x[rng.random(x.shape) < .05] = np.nan
    if dtype == np.float64:
        x[3, 32700:32800] = 1e200
        x[7, min(65500, n_dates - 1)] = -3e250
        x[9, 10] = 1e-300
    y = 0.5 * x + rng.normal(0, 1, x.shape)
    d = np.cumsum(np.where(rng.random(n_dates) < .1, 3, 1)) if gaps else np.arange(n_dates)
    valid = np.tile(np.arange(n_dates) < n_dates - 20 if gaps else np.ones(n_dates, bool), n_items)
    # rows date by date (or item by item), the groups (items) listed item by item
    order = np.arange(n_items * n_dates)
    if not item_major:
        order = (np.arange(n_dates)[None, :] * n_items + np.arange(n_items)[:, None]).reshape(-1)
    to_rows = np.argsort(order)
    p = dict(x=x.reshape(-1)[to_rows].astype(dtype), y=y.reshape(-1)[to_rows].astype(dtype),
             t=np.tile(d, n_items)[to_rows].astype(np.int32), valid=valid[to_rows].astype(np.uint8),
             order=order.astype(np.int64), offsets=np.arange(n_items + 1, dtype=np.int64) * n_dates)
    p["in_place"] = _kernels.roll_in_place_runs(p["t"], p["valid"], p["order"], p["offsets"]) if item_major else None
    return p


# (item_major, dtype, items, dates, gaps, statistics and windows): 32 items take one batch
# (at 3 and 8 threads split by its steps where pieces start, date-major; one tile and a row
# long, the last piece is a row), 33 leave a lane past the vectors, 35 are stored item by
# item; window 100 cuts at every tile, 40,000 reaches
# too far back at the first (no cut there) and not at the second, 1e9 never cuts. Lanes
# fed where they lie hold windows of up to 2**21 rows in all (the 35 items' windows of
# 40,000 rows are too wide), and take a batch for every two threads at least (at 3 and 8
# threads the 35 items are too few): else pieces read where they lie.
LONG_GRIDS = [
    (False, np.float32, 32, 2 * 32768 + 100, False, [("mean", 100), ("kurt", 100), ("count", 100), ("corr", 100),
                                                     ("zscore", 40000), ("std", 1e9)]),
    (False, np.float64, 33, 3 * 32768 + 7, True, [("std", 100), ("skew", 100), ("corr", 40000), ("nonan", 100)]),
    (True, np.float64, 35, 2 * 32768 + 100, True, [("mean", 100), ("kurt", 20000), ("count", 100), ("beta", 100),
                                                   ("std", 40000)]),
    (False, np.float64, 32, 32768 + 1, False, [("mean", 100), ("zscore", 1e9), ("corr", 100)]),
]


@pytest.mark.slow
@pytest.mark.parametrize("item_major, dtype, n_items, n_dates, gaps, cases", LONG_GRIDS,
                         ids=["float32", "float64-gaps-null-times", "item-major-float64-gaps-null-times", "a-tile-and-a-row"])
def test_groups_longer_than_a_tile_take_the_grid_in_pieces(rng, item_major, dtype, n_items, n_dates, gaps, cases):
    # groups longer than a tile that share their times run as a grid (side by side) or as
    # lanes fed where they lie (item by item), their windows started afresh where the
    # pieces of each group start: the bits of the pieces, at 1, 3 and 8 threads
    p = long_panel(rng, n_items, n_dates, dtype, gaps, item_major)
    before = _kernels.get_n_jobs()

    def run(stat, k, path, jobs):
        _kernels.set_n_jobs(jobs)
        _kernels.roll_force_path(path)
        _kernels.roll_paths_taken()
        y = p["y"] if stat in PAIRS else None
        got = _kernels.roll_stat_int(stat, p["x"], y, p["t"], p["valid"], p["order"], p["offsets"], k, None,
                                     in_place=p["in_place"])
        return got, {name for name, n in _kernels.roll_paths_taken().items() if n}

    try:
        for stat, k in cases:
            want, taken = run(stat, k, "tile", 1)
            assert taken == {"piece"}, taken
            for jobs in (1, 3, 8):
                got, taken = run(stat, k, None, jobs)
                path = "grid" if not item_major else ("in_place_lanes" if k < 30000 and jobs == 1 else "in_place")
                assert taken == {path}, (stat, k, jobs, taken)
                np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32), err_msg=f"{stat} {k} {jobs}")
    finally:
        _kernels.roll_force_path(None)
        _kernels.set_n_jobs(before)


@pytest.mark.slow
@pytest.mark.parametrize("spoil", ["infinity", "one time apart"])
def test_groups_longer_than_a_tile_that_are_no_grid_run_in_pieces(rng, spoil):
    # an infinity, or one row whose time is not its date's, leaves the grid: in pieces, the
    # same bits as the pieces; at 8 threads the grid is split by its steps too, and only
    # the steps holding it run in pieces
    p = long_panel(rng, 32, 2 * 32768 + 100, np.float64, False)
    if spoil == "infinity":
        p["x"][5000 * 32 + 3] = np.inf
    else:
        p["t"][-1] += 5
    got = {}
    before = _kernels.get_n_jobs()
    try:
        for path, jobs, want in ((None, 1, {"piece"}), (None, 8, {"piece", "grid"}), ("tile", 1, {"piece"})):
            _kernels.set_n_jobs(jobs)
            _kernels.roll_force_path(path)
            _kernels.roll_paths_taken()
            got[path, jobs] = _kernels.roll_stat_int("std", p["x"], None, p["t"], None, p["order"], p["offsets"], 100,
                                                     None)
            assert {name for name, n in _kernels.roll_paths_taken().items() if n} == want
    finally:
        _kernels.roll_force_path(None)
        _kernels.set_n_jobs(before)
    for jobs in (1, 8):
        np.testing.assert_array_equal(got[None, jobs].view(np.uint32), got["tile", 1].view(np.uint32))



@pytest.mark.parametrize("case", ["cuts", "window"])
def test_groups_longer_than_a_tile_that_differ_before_a_range_of_steps_run_in_pieces(case):
    # 32 groups side by side of 3 tiles and 100 rows, times 0, 1, 2, ... and a window of
    # 1.5 tiles: their pieces start at 2 tiles. At 8 threads the grid is split there, and
    # the range from 2 tiles reads the rows from 0.5 tile on, where the times are shared.
    # Yet one group differs before them: with its first time far back its pieces start at
    # 1 and 3 tiles ("cuts"; values that cancel, so that the sums of a window slid from
    # another row show in float32), or its row just before them falls in its window of
    # the range's first step ("window"). That range too must run in pieces.
    tile = 32768
    n_items, n_dates = 32, 3 * tile + 100
    rng = np.random.default_rng(4)
    t = np.tile(np.arange(n_dates, dtype=np.float64), (n_items, 1))
    x = rng.normal(0, 1, (n_items, n_dates))
    if case == "cuts":
        t[5, 0] = -1e9
        x += np.where(np.arange(n_dates) % 2 == 0, 1e12, -1e12)
    else:
        t[5, tile // 2] += 0.5
    order = (np.arange(n_dates)[None, :] * n_items + np.arange(n_items)[:, None]).reshape(-1).astype(np.int64)
    to_rows = np.argsort(order)
    offsets = np.arange(n_items + 1, dtype=np.int64) * n_dates
    x, t = x.reshape(-1)[to_rows], t.reshape(-1)[to_rows]
    got = {}
    before = _kernels.get_n_jobs()
    try:
        for path, jobs in ((None, 8), ("tile", 1)):
            _kernels.set_n_jobs(jobs)
            _kernels.roll_force_path(path)
            got[path] = _kernels.roll_stat("sum" if case == "cuts" else "mean", x, None, t, order, offsets,
                                           1.5 * tile, None)
    finally:
        _kernels.roll_force_path(None)
        _kernels.set_n_jobs(before)
    np.testing.assert_array_equal(got[None].view(np.uint32), got["tile"].view(np.uint32))
