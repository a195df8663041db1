"""Rolling order statistics (min, max, median, rank) against numpy/pandas on every window.

The panels mix many small groups with one group whose windows hold a few thousand rows,
so that both the narrow-window and the wide-window structures run, including the change
from one to the other in the middle of a group; times tie and jump past the window,
values tie (both zeros among them), NaN and infinities occur, and rows may be masked out.
"""
import numpy as np
import pandas as pd
import pytest

from kestrova import _kernels

ORDER_STATS = ["min", "max", "median", "rank"]


def make_panel(rng, n_small=40, wide=3000):
    sizes = rng.integers(0, 80, n_small)
    g = np.r_[np.repeat(np.arange(n_small), sizes), np.full(wide, n_small)]
    t_small = rng.integers(0, 60, sizes.sum())
    t_wide = np.arange(wide) // 3  # three rows per time
    t_wide[wide // 2:] += 5000  # a jump past every window
    t = np.r_[t_small, t_wide].astype(np.float64)
    x = np.round(rng.normal(0, 2, g.size), 1)  # ties in value
    x[rng.random(g.size) < .05] = -0.0
    x[rng.random(g.size) < .12] = np.nan
    x[rng.random(g.size) < .003] = np.inf
    x[rng.random(g.size) < .003] = -np.inf
    x[g == 3] = np.nan  # a group without values
    mask = rng.random(g.size) < .8
    perm = rng.permutation(g.size)  # rows in no particular order
    return g[perm], t[perm], x[perm], mask[perm], n_small + 1


def layout(g, t, n_groups):
    order = np.lexsort((t, g)).astype(np.int64)
    offsets = np.zeros(n_groups + 1, np.int64)
    offsets[1:] = np.cumsum(np.bincount(g, minlength=n_groups))
    return order, offsets


def window_rows(order, offsets, t, k):
    """Per row in group order: the group-order slice [lo, hi) of its window (t - k, t]."""
    lo = np.empty(order.size, np.int64)
    hi = np.empty(order.size, np.int64)
    for a, b in zip(offsets[:-1], offsets[1:]):
        tg = t[order[a:b]]
        lo[a:b] = a + np.searchsorted(tg, tg - k, side="right")
        hi[a:b] = a + np.searchsorted(tg, tg, side="right")
    return lo, hi


def reference(stat, xs, lo, hi, rows, own=None, own_in=None):
    """Float64 statistic by numpy/pandas of the windows xs[lo[p]:hi[p]] (source values in
    group order), placed at rows[p]; own/own_in: the rank's own value and whether it is in."""
    out = np.full(rows.size, np.nan)
    for p, row in enumerate(rows):
        w = xs[lo[p]:hi[p]]
        w = w[~np.isnan(w)]
        if w.size == 0:
            continue
        if stat == "min":
            out[row] = w.min()
        elif stat == "max":
            out[row] = w.max()
        elif stat == "median":
            with np.errstate(invalid="ignore"):
                out[row] = np.median(w)
        elif not np.isnan(own[row]):
            vals = w if own_in[row] else np.append(w, own[row])  # a masked-out row ranks as if inside
            out[row] = pd.Series(vals).rank(pct=True).to_numpy()[vals == own[row]][0]
    return out


@pytest.mark.parametrize("k", [1.0, 25.0, 700.0, np.inf])
def test_roll_order_stats_match_numpy(rng, k):
    g, t, x, mask, n_groups = make_panel(rng)
    order, offsets = layout(g, t, n_groups)
    lo, hi = window_rows(order, offsets, t, k)
    assert k < 700 or (hi - lo).max() >= 1500  # wide windows do occur
    for stat in ORDER_STATS:
        for m in (None, mask):
            got = _kernels.roll_stat(stat, x, None, t, order, offsets, k, m)
            keep = np.ones(x.size, bool) if m is None else m
            want = reference(stat, np.where(keep, x, np.nan)[order], lo, hi, order, x, keep)
            if stat == "rank":
                np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=f"{stat} k={k}")
            else:  # the statistic is one value of the window (or a mean of two): exact
                np.testing.assert_array_equal(got, want.astype(np.float32), err_msg=f"{stat} k={k}")


def test_merge_roll_order_stats_with_shifts_match_numpy(rng):
    # The wide group onto itself, half a time step late and without the newest rows.
    n, k, shift_t, shift_k = 4000, 600.0, 0.5, 7
    t = np.sort(rng.integers(0, n // 3, n)).astype(np.float64)
    x = np.round(rng.normal(size=n), 2)
    x[rng.random(n) < .1] = np.nan
    pos, offsets = np.arange(n), np.array([0, n])
    tq = np.sort(t + shift_t + rng.choice([0.0, 0.25], n))
    q_order = rng.permutation(n)  # query rows in no particular order
    lo = np.searchsorted(t, tq - shift_t - k, side="right")
    hi = np.maximum(lo, np.searchsorted(t, tq - shift_t, side="right") - shift_k)
    t_query = np.empty(n)
    t_query[q_order] = tq
    for stat in ("min", "max", "median"):
        got = _kernels.merge_roll_stat(stat, x, t, pos, offsets, t_query, q_order, offsets, np.array([0]), k,
                                       shift_t, shift_k)
        want = reference(stat, x, lo, hi, q_order)
        np.testing.assert_array_equal(got, want.astype(np.float32), err_msg=stat)


def date_major_panel(rng, n_dates, n_items, dtype):
    """Items side by side at every date (their rows run in place, many lanes at once):
    rounded values (ties, both zeros), NaN, infinities, dates that tie and jump."""
    date = np.repeat(np.arange(n_dates), n_items)
    x = rng.normal(0, 2, date.size).round(1)
    x[rng.random(x.size) < .05] = -0.0
    x[rng.random(x.size) < .01] = np.inf
    x[rng.random(x.size) < .01] = -np.inf
    x[rng.random(x.size) < .1] = np.nan
    x[:n_dates * n_items // 4:n_items] = np.nan  # an item without values for a while
    steps = np.cumsum(rng.choice([0, 1, 1, 2, 30], n_dates))  # ties and jumps past the windows
    t = steps[date].astype(np.float64)
    item = np.tile(np.arange(n_items), n_dates)
    order = np.lexsort((date, item)).astype(np.int64)
    offsets = np.arange(n_items + 1, dtype=np.int64) * n_dates
    return x.astype(dtype), t, order, offsets


@pytest.mark.parametrize("n_dates, k, dtype", [
    (90, 1.0, np.float64), (90, 6.5, np.float32), (90, 40.0, np.float64),
    (300, 1e9, np.float64),  # windows past the narrow structures: rank counts in trees
    (1100, 1e9, np.float32),  # and median too
])
def test_date_major_panel_order_stats(rng, n_dates, k, dtype):
    # The same bits as the rows shuffled (read group by group) at every thread count, with
    # and without a mask, and the values of numpy/pandas on every row.
    n_items = 72
    x, t, order, offsets = date_major_panel(rng, n_dates, n_items, dtype)
    mask = rng.random(x.size) < .85
    perm = rng.permutation(x.size)
    inv = np.argsort(perm)
    lo, hi = window_rows(order, offsets, t, k)
    some = np.sort(rng.choice(order.size, min(order.size, 1200), replace=False))  # positions in group order
    before = _kernels.get_n_jobs()
    try:
        for stat in ORDER_STATS:
            for m in (None, mask):
                runs = []
                for jobs in (1, 8):
                    _kernels.set_n_jobs(jobs)
                    runs.append(_kernels.roll_stat(stat, x, None, t, order, offsets, k, m))
                mixed = _kernels.roll_stat(stat, x[perm], None, t[perm], inv[order], offsets, k,
                                           None if m is None else m[perm])
                runs.append(mixed[inv])
                for other in runs[1:]:
                    np.testing.assert_array_equal(runs[0].view(np.uint32), other.view(np.uint32),
                                                  err_msg=f"{stat} k={k} mask={m is not None}")
                keep = np.ones(x.size, bool) if m is None else m
                xs = np.where(keep, x, np.nan).astype(np.float64)[order]
                rows = order[some]
                want = reference(stat, xs, lo[some], hi[some], np.arange(some.size), x.astype(np.float64)[rows],
                                 keep[rows])
                got = runs[0][rows]
                if stat == "rank":
                    np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=f"{stat} k={k}")
                else:
                    np.testing.assert_array_equal(got, want.astype(np.float32), err_msg=f"{stat} k={k}")
    finally:
        _kernels.set_n_jobs(before)


def test_date_major_merge_roll_order_stats_with_shifts(rng):
    # Two date-major tables, the query dates half a step late and the newest rows left
    # out: the same bits as the source rows shuffled, and the values of numpy on every row.
    n_dates, n_items = 80, 64
    x, t, order, offsets = date_major_panel(rng, n_dates, n_items, np.float64)
    groups = np.arange(n_items, dtype=np.int64)
    perm = rng.permutation(x.size)
    inv = np.argsort(perm)
    for k, shift_t, shift_k in [(5.0, 0.0, 0), (9.0, 0.5, 2), (1e9, 1.0, 5)]:
        tq = t + 0.5
        lo = np.empty(x.size, np.int64)
        hi = np.empty(x.size, np.int64)
        for a, b in zip(offsets[:-1], offsets[1:]):
            ts, q = t[order[a:b]], tq[order[a:b]]
            lo[a:b] = a + np.searchsorted(ts, q - shift_t - k, side="right")
            hi[a:b] = np.maximum(lo[a:b], a + np.searchsorted(ts, q - shift_t, side="right") - shift_k)
        for stat in ("min", "max", "median"):
            got = _kernels.merge_roll_stat(stat, x, t, order, offsets, tq, order, offsets, groups, k, shift_t, shift_k)
            mixed = _kernels.merge_roll_stat(stat, x[perm], t[perm], inv[order], offsets, tq, order, offsets, groups,
                                             k, shift_t, shift_k)
            np.testing.assert_array_equal(got.view(np.uint32), mixed.view(np.uint32), err_msg=f"{stat} k={k}")
            want = reference(stat, x[order], lo, hi, order)
            np.testing.assert_array_equal(got, want.astype(np.float32), err_msg=f"{stat} k={k}")
