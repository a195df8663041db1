"""Groups whose rows already lie side by side in time order (a panel stored item by item)
are rolled where they lie: the values are the bits the other paths give for the same
groups (at 1, 3 and 8 threads), and a brute-force float64 window over the rows agrees with
them, at the group lengths where the kernels change their ways (1, 63-65, 2^15 +- 1),
with masks, NaN, tied times and windows on the time column, on item-major panels and on
tables where only some groups lie in place."""
import numpy as np
import polars as pl
import pytest

from kestrova import _kernels
from kestrova.core.op import _stats
from kestrova.core.op._numba import Cohortix_master

ROLL_STATS = [s for s in _stats.names() if _stats.serves("roll", s)]
MODES = ("never", "auto", "always")
BIG = 1 << 15


@pytest.fixture
def switch():
    mode, jobs = _kernels.roll_in_place_mode(), _kernels.get_n_jobs()
    yield
    _kernels.roll_in_place_mode(mode)
    _kernels.set_n_jobs(jobs)


def _times(rng, n, kind):
    """Ascending times of one group: ties (steps of 0) and gaps; fractions for floats."""
    if kind == "float":
        return np.cumsum(rng.choice([0.0, 0.25, 1.5, 2.75], n))
    return np.cumsum(rng.choice([0, 1, 1, 2, 3], n)).astype(np.int64)


def make_table(rng, lengths, kind, shared_lens=(), n_shared=40, mix=False):
    """Groups stored one after the other, each in time order. shared_lens: lengths of
    which n_shared groups share one time column (a grid of shared times). mix: the rows of three groups are
    shuffled among themselves, and one more group is stored newest first. Of the shared
    groups of an odd length, the last two break the grid (another time in the middle), so
    that their batch is read in place group by group."""
    groups, times = [], []
    for g, n in enumerate(lengths):
        groups.append(np.full(n, g))
        times.append(_times(rng, n, kind))
    for n in shared_lens:
        t = _times(rng, n, kind)
        for i in range(n_shared):
            u = t.copy()
            if i >= n_shared - 2 and n % 2:  # odd lengths only: even ones stay one grid
                u[n // 2] = u[n // 2 - 1]  # still ascending, no longer the others' times
            groups.append(np.full(n, len(groups)))
            times.append(u)
    if mix:
        n = 300
        t = _times(rng, n, kind)
        groups.append(np.full(n, len(groups)))
        times.append(t[::-1].copy())  # newest first: its rows do not lie in time order
    g = np.concatenate(groups).astype(np.int32)
    t = np.concatenate(times)
    if mix:
        pos = np.flatnonzero(np.isin(g, [1, 3, 5]))
        perm = rng.permutation(pos)
        g[pos], t[pos] = g[perm], t[perm]
    n = g.size
    x = rng.standard_normal(n)
    x[rng.random(n) < .05] = np.nan
    y = 0.5 * x + rng.standard_normal(n)
    y[rng.random(n) < .05] = np.nan
    mask = rng.random(n) < .8
    return g, t, x, y, mask


def frame(g, t, x, y, kind, with_null):
    cols = {"g": g, "x": x.astype(np.float32), "y": y.astype(np.float32)}
    if kind == "int32":
        cols["t"] = pl.Series(t.astype(np.int32))
    elif kind == "float":
        cols["t"] = t.astype(np.float64)
    else:
        ts = pl.Series(t.astype(np.int64))
        if with_null:  # the newest row of group 0 has no time
            last = int(np.flatnonzero(g == 0)[-1])
            ts = ts.scatter(last, None)
        cols["t"] = ts
    return pl.DataFrame(cols)


def run(df, stat, k, mask):
    cols = ["x", "y"] if stat in _stats.TWO_COLUMNS else ["x"]
    return Cohortix_master(df, ["g"], cols, "roll_" + stat, "t", k, {}, {}, "T.g", {}, mask)


def every_path(df, stat, k, mask):
    """The values with the in-place path off, automatic and forced, at 1, 3 and 8 threads:
    all the same bits; returns them."""
    got = {}
    for mode in MODES:
        _kernels.roll_in_place_mode(mode)
        for jobs in (1, 3, 8):
            _kernels.set_n_jobs(jobs)
            got[mode, jobs] = np.asarray(run(df, stat, k, mask))
    want = got["never", 1]
    for key, v in got.items():
        assert v.dtype == want.dtype
        np.testing.assert_array_equal(v.view(np.uint8), want.view(np.uint8), err_msg="%s %s" % (stat, key))
    return want


def reference(stat, g, t, t_valid, x, y, mask, k, rows):
    """Brute force in float64 over the rows of each window: for row i, the rows of its
    group whose time lies in (t_i - k, t_i] (exact for integer times) and whose mask is set."""
    out = np.full(len(rows), np.nan)
    for j, i in enumerate(rows):
        if not t_valid[i]:
            win = np.zeros(len(g), bool)
        else:
            win = (g == g[i]) & t_valid & (t <= t[i]) & (t > t[i] - k)
        if mask is not None:
            win &= mask
        v = x[win]
        ok = ~np.isnan(v)
        if stat == "count":
            out[j] = win.sum()
            continue
        if stat in ("nonan", "nan"):
            out[j] = ok.sum() if stat == "nonan" else (~ok).sum()
            continue
        if stat in _stats.TWO_COLUMNS:
            w = y[win]
            both = ok & ~np.isnan(w)
            a, b = v[both], w[both]
            if len(a) < 2:
                continue
            cov = np.cov(a, b, ddof=1)
            out[j] = {"cov": cov[0, 1], "corr": cov[0, 1] / np.sqrt(cov[0, 0] * cov[1, 1]),
                      "beta": cov[0, 1] / cov[0, 0]}[stat]
            continue
        v = v[ok]
        n = len(v)
        if n == 0:
            continue
        d = v - v.mean()
        m2, m3, m4 = (d ** 2).sum(), (d ** 3).sum(), (d ** 4).sum()
        if stat == "mean":
            out[j] = v.mean()
        elif stat == "sum":
            out[j] = v.sum()
        elif stat in ("min", "max", "median"):
            out[j] = getattr(np, stat)(v)
        elif stat in ("std", "var", "zscore") and n >= 2:
            var = m2 / (n - 1)
            if stat == "zscore":
                out[j] = 0.0 if var == 0 else (x[i] - v.mean()) / np.sqrt(var)
            else:
                out[j] = var if stat == "var" else np.sqrt(var)
        elif stat == "skew" and n >= 3 and m2 > 0:
            out[j] = n * np.sqrt(n - 1) / (n - 2) * m3 / m2 ** 1.5
        elif stat == "kurt" and n >= 4 and m2 > 0:
            out[j] = (n + 1) * n * (n - 1) / ((n - 2) * (n - 3)) * m4 / m2 ** 2 - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3))
        elif stat == "rank" and not np.isnan(x[i]):
            extra = 0 if mask is None or mask[i] else 1  # a masked-out row ranks as if added
            below, equal = (v < x[i]).sum(), (v == x[i]).sum() + extra
            out[j] = (below + (equal + 1) / 2) / (n + extra)
    return out


def check_reference(got, stat, g, t, t_valid, x, y, mask, k, rows):
    want = reference(stat, g, t, t_valid, x, y, mask, k, rows)
    tol = 2e-3 if stat in ("skew", "kurt") else 1e-4
    np.testing.assert_allclose(np.asarray(got, np.float64)[rows], want, rtol=tol, atol=tol, err_msg=stat)


def sample_rows(rng, g, n=160):
    """Random rows, and the first and last rows of each group and those around 2^15 into one."""
    starts = np.flatnonzero(np.r_[True, g[1:] != g[:-1]])
    ends = np.r_[starts[1:], len(g)] - 1
    around = [s + d for s, e in zip(starts, ends) for d in (BIG - 2, BIG - 1, BIG, BIG + 1) if s + d <= e]
    return np.unique(np.r_[rng.choice(len(g), n), starts, ends, around].astype(np.int64))


@pytest.mark.parametrize("stat", ROLL_STATS)
def test_item_major_groups_in_place(rng, switch, stat):
    lengths = [1, 63, 64, 65, 2, 1]
    g, t, x, y, mask = make_table(rng, lengths, "int64", shared_lens=(64, 65))
    df = frame(g, t, x, y, "int64", False)
    x32, y32 = x.astype(np.float32).astype(np.float64), y.astype(np.float32).astype(np.float64)
    valid = np.ones(len(g), bool)
    for k, m in ((5, None), (7, mask), (1e9, mask)):
        got = every_path(df, stat, k, m)
        check_reference(got, stat, g, t, valid, x32, y32, m, k, sample_rows(rng, g))


@pytest.mark.slow
@pytest.mark.parametrize("stat", ROLL_STATS)
@pytest.mark.parametrize("kind", ["int32", "float", "int64"])
def test_groups_around_a_tile_in_place_and_mixed(rng, switch, stat, kind):
    """Groups of 2^15 - 1, 2^15 and 2^15 + 1 rows (a group is cut into pieces beyond 2^15),
    with groups that do not lie in place among them; int64 times with a null."""
    lengths = [BIG - 1, 65, BIG, 1, BIG + 1, 63]
    g, t, x, y, mask = make_table(rng, lengths, kind, shared_lens=(64,), mix=True)
    df = frame(g, t, x, y, kind, with_null=kind == "int64")
    valid = ~df["t"].is_null().to_numpy()
    x32, y32 = x.astype(np.float32).astype(np.float64), y.astype(np.float32).astype(np.float64)
    k = 3.7 if kind == "float" else 6
    for m in (None, mask):
        got = every_path(df, stat, k, m)
        check_reference(got, stat, g, t, valid, x32, y32, m, k, sample_rows(rng, g, 60))


def test_rows_in_place_counts_the_groups_lying_in_place():
    order = np.array([0, 1, 2, 4, 3, 5, 6, 9, 8, 7], np.int64)
    offsets = np.array([0, 3, 5, 7, 10], np.int64)  # [0 1 2] in place, [4 3] not, [5 6] in place, [9 8 7] not
    assert _kernels.roll_rows_in_place(order, offsets) == 5
    with pytest.raises(ValueError, match="roll_in_place_mode: mode"):
        _kernels.roll_in_place_mode("sometimes")


def test_runs_in_place_are_kept_once_and_read_nothing_outside_the_table():
    order = np.array([0, 1, 2, 4, 3, 5, 6, 7, 8, 9], np.int64)
    offsets = np.array([0, 3, 5, 7, 10], np.int64)  # [0 1 2] in place, [4 3] not, [5 6] and [7 8 9] in place
    t = np.array([0, 1, 2, 1, 0, 0, 1, 0, 1, 2], np.int64)
    runs = _kernels.roll_in_place_runs(t, None, order, offsets)
    assert runs.tolist() == [0, 1, 2, 3, 3, 4]  # [5 6] and [7 8 9] differ in length: two runs
    x = np.arange(10, dtype=np.float64)
    want = _kernels.roll_stat_int("sum", x, None, t, None, order, offsets, 2.0, None)
    got = _kernels.roll_stat_int("sum", x, None, t, None, order, offsets, 2.0, None, in_place=runs)
    np.testing.assert_array_equal(got, want)
    # Runs that name groups lying elsewhere are taken as given, as grid runs are, yet
    # no row outside the table is read or written.
    lying, halves = np.array([4, 3, 2, 1, 0, 9, 8, 7, 6, 5], np.int64), np.array([0, 5, 10], np.int64)
    out = _kernels.roll_stat_int("sum", x, None, np.zeros(10, np.int64), None, lying, halves, 2.0, None,
                                 in_place=np.array([0, 2], np.int64))
    assert out.shape == (10,)
    with pytest.raises(ValueError, match="roll_stat: in_place"):
        _kernels.roll_stat_int("sum", x, None, t, None, order, offsets, 2.0, None, in_place=np.array([0, 5], np.int64))


@pytest.mark.parametrize("mode, lying_in_place, want_in_place, want_shared, want_moves", [
    ("auto", 320, 320, None, False), ("always", 320, 320, None, False), ("never", 320, 0, [0, 40], True),  # item-major
    ("auto", 120, 120, [0, 40], True), ("always", 120, 120, None, False),  # 15 of the 40 items in place
])
def test_plan_leaves_out_the_shared_runs_for_groups_lying_in_place(switch, mode, lying_in_place, want_in_place,
                                                                    want_shared, want_moves):
    n_items, n_dates = 40, 8
    t = np.tile(np.arange(n_dates, dtype=np.int64), n_items)
    offsets = np.arange(0, n_items * n_dates + 1, n_dates, dtype=np.int64)
    order = np.arange(n_items * n_dates, dtype=np.int64)
    if lying_in_place < n_items * n_dates:
        # the later items' rows interleaved date by date: each still in time order
        order[lying_in_place:] = np.arange(lying_in_place, n_items * n_dates).reshape(n_dates, -1).T.reshape(-1)
        t = np.empty_like(t)
        t[order] = np.tile(np.arange(n_dates, dtype=np.int64), n_items)
    _kernels.roll_in_place_mode(mode)
    grid = _kernels.roll_grid(t, None, order, offsets)
    in_place, shared, moves = _kernels.roll_plan(t, None, order, offsets, grid)
    assert (0 if in_place is None else int(np.diff(offsets[in_place.reshape(-1, 2)]).sum())) == want_in_place
    assert (None if shared is None else shared.tolist()) == want_shared
    assert (moves is not None) == want_moves


def panel(rng, first, n_dates, step_kind, descending=False, inf_item=5):
    """An item-major panel of first + 40 groups of n_dates rows in time order, one after
    the other, sharing their times (steps of 1, or ties and gaps). descending: the item
    keys fall as the rows go on. The item after the first `first` has two rows swapped
    (it no longer lies in place), the one 20 items on has another time at one step (it no
    longer shares them): the runs of items lying in place are `first`, 19 and 19 long.
    Item `inf_item` holds an infinity late in its rows: the moments' batch holding it is
    left to the tiles after part of its values went out (item 5: the first run's)."""
    n_items = first + 40
    if step_kind == "ones":
        t1 = np.arange(n_dates, dtype=np.int64)
    else:
        t1 = _times(rng, n_dates, "int64")
    t = np.tile(t1, n_items)
    item = np.repeat(np.arange(n_items), n_dates)
    g = (n_items - 1 - item if descending else item).astype(np.int32)
    x = rng.standard_normal(t.size)
    x[rng.random(t.size) < .05] = np.nan
    y = 0.5 * x + rng.standard_normal(t.size)
    y[rng.random(t.size) < .05] = np.nan
    a = first * n_dates + n_dates // 2
    order = np.arange(t.size)
    order[[a, a + 1]] = order[[a + 1, a]]  # its rows keep their times, in another place
    g, t, x, y = g[order], t[order], x[order], y[order]
    b = (first + 20) * n_dates + n_dates // 2
    t[b] = t[b - 1]
    x[(inf_item + 1) * n_dates - 3] = np.inf
    mask = rng.random(t.size) < .8
    return g, t, x, y, mask


@pytest.mark.parametrize("stat", ROLL_STATS)
def test_item_major_panel_fed_in_place(rng, switch, stat):
    """Item-major panels whose lanes go to the lane kernels through a ring of steps: groups
    just below, at and above the rows where the ring wraps (512 with a short window),
    windows whose reach fills the ring to one step below, at and above its room, runs of
    31, 32 and 33 items lying in place (32 make a batch), item keys ascending and
    descending, ties, masks, NaN, an infinity in the first run or past it, and items that
    break the runs: every path gives the same bits at 1, 3 and 8 threads, the brute force
    agrees, and every statistic's lanes were fed in place."""
    # first run, dates, steps, window, descending, the item holding the infinity
    cases = [(33, 511, "ones", 3, False, 40), (32, 512, "ties", 4, True, 40), (31, 513, "ones", 3, True, 40),
             (33, 1100, "ones", 254, False, 40), (32, 1100, "ones", 255, True, 40), (33, 1100, "ties", 256, False, 5)]
    lanes = 0
    for first, n_dates, steps, k, desc, inf_item in cases:
        g, t, x, y, mask = panel(rng, first, n_dates, steps, desc, inf_item)
        df = frame(g, t, x, y, "int64", False)
        x32, y32 = x.astype(np.float32).astype(np.float64), y.astype(np.float32).astype(np.float64)
        valid = np.ones(len(g), bool)
        for m in (None, mask):
            _kernels.roll_paths_taken()  # counts from here on
            got = every_path(df, stat, k, m)
            taken = _kernels.roll_paths_taken()
            assert taken["in_place"] + taken["in_place_lanes"] > 0
            lanes += taken["in_place_lanes"]
            with np.errstate(invalid="ignore"):  # the brute force meets the infinity
                check_reference(got, stat, g, t, valid, x32, y32, m, k, sample_rows(rng, g, 40))
    assert lanes > 0, stat


def test_in_place_runs_name_groups_lying_in_place_that_share_times():
    # groups of 3 rows: 0 1 2 in place and sharing times, 3 not in place, 4 5 in place
    # with the shared times, 6 in place with other times (a run of its own), 7 8 in place
    # again; a NaN time matches nothing, not even another NaN
    t1 = np.array([10, 11, 13], np.int64)
    t = np.tile(t1, 9)
    t[6 * 3 + 1] = 12
    order = np.arange(27, dtype=np.int64)
    order[[9, 10]] = order[[10, 9]]
    t[[9, 10]] = t[[10, 9]]
    offsets = np.arange(0, 28, 3, dtype=np.int64)
    runs = _kernels.roll_in_place_runs(t, None, order, offsets)
    assert runs.tolist() == [0, 3, 4, 6, 6, 7, 7, 9]
    tf = t.astype(np.float64)
    tf[[0 * 3 + 2, 1 * 3 + 2]] = np.nan  # groups 0 and 1 no longer link
    runs = _kernels.roll_in_place_runs(tf, None, order, offsets)
    assert runs.tolist() == [0, 1, 1, 2, 2, 3, 4, 6, 6, 7, 7, 9]
    # taken as they are named: a run naming rows past the table is refused
    x = np.zeros(27, np.float32)
    with pytest.raises(ValueError, match="in_place"):
        _kernels.roll_stat_int("mean", x, None, t, None, order, offsets, 2.0, None, None, None, None, 0.0, 0, True,
                               np.array([0, 10], np.int64))


@pytest.mark.parametrize("stat", ["mean", "median"])
def test_short_runs_in_place_join_a_tile(rng, switch, stat):
    """A group of one row lies in place wherever it is. Scattered over the table, such
    groups each made a batch of their own, at several times the cost a row of groups of
    two. A run of fewer than 64 rows in place now joins a tile with the groups after it,
    while a run of 64 is still read in place (first table). In the second, the run of 64
    stops at the 40 groups after it that share their times (a batch of lanes fed where
    they lie), and the 64 rows after those, which follow them but out of time order, go
    to a tile; so do they right after the run of 64, with a short group in place after
    them (third table). The values keep their bits on every path."""
    n_lone = 3000
    first = np.r_[0, 1 + rng.permutation(63)]  # a group whose first row is its earliest, the others shuffled
    tables = [  # groups, times, paths taken (in_place, in_place_lanes, tile)
        (np.r_[np.zeros(64), rng.permutation(n_lone) + 1, np.full(63, n_lone + 1)],
         np.r_[np.arange(64), rng.permutation(n_lone) * 7, np.arange(63)], (1, 0, 1)),
        (np.r_[np.zeros(64), np.repeat(np.arange(1, 41), 3), np.full(64, 41)],
         np.r_[np.arange(64), np.tile([0, 1, 2], 40), first], (1, 1, 1)),
        (np.r_[np.zeros(64), np.ones(64), np.full(5, 2)], np.r_[np.arange(64), first, np.arange(5)], (1, 0, 1)),
    ]
    for g, t, want in tables:
        g, t = g.astype(np.int32), t.astype(np.int64)
        x = rng.standard_normal(len(g))
        x[rng.random(len(g)) < .05] = np.nan
        df = frame(g, t, x, x, "int64", False)
        got = every_path(df, stat, 5, None)
        check_reference(got, stat, g, t, np.ones(len(g), bool), x.astype(np.float32).astype(np.float64), x, None, 5,
                        sample_rows(rng, g))
        _kernels.roll_in_place_mode("auto")
        _kernels.set_n_jobs(1)
        _kernels.roll_paths_taken()  # counts from here on
        run(df, stat, 5, None)
        taken = _kernels.roll_paths_taken()
        assert (taken["in_place"], taken["in_place_lanes"], taken["tile"]) == want, taken
