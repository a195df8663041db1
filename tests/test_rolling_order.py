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
