"""Rolling statistics on the same 10M-row panel stored date-major and shuffled.

Panel as in bench_rolling.py: 2,000 dates x 5,000 items (float32 values, 1% NaN),
window 100, grouped by item, windows over the date. For each statistic and thread count
it prints kestrova's time with the grouping cached (c) and on a first call (f), for the
rows in date-major order (s) and the same rows shuffled (x), and the ratios shuffled /
sorted (target: within 2x, cached, 1 and 8 threads) and first call / cached. It also
prints what building the time order costs on both layouts (beside numpy's stable argsort
of the same key and its gather of the times through the order), what the plan that moves
the rows of the shuffled panel costs (time, bytes a row), merge_roll with shifts on the
shuffled panel against the same roll, np.copyto of the column (the memory floor) and
np.take / a scatter of the column through a random permutation (one pass each).

Run as ``cd bench && OPENBLAS_NUM_THREADS=1 ../.venv/bin/python bench_rolling_shuffled.py [stat ...]``.
The machine is shared: read the ratios.
"""
import functools
import sys

import numpy as np

from _timing import best_of
from bench_rolling import STATS, make_panel, merge_roll_times, roll
from kestrova import _kernels
from kestrova.core.op import _numba
from kestrova.core.op._numba import LayoutCache, _time_values, get_grouping, prepare_layout


def ms(t):
    return "%8.1f " % (t * 1e3)


def plan_cost(df):
    """The plan that moves the rows of the shuffled panel's shared runs: (ms to build it, bytes a row)."""
    caches = ({}, {})
    roll(df, "mean", caches)
    layout = prepare_layout(df, "item", LayoutCache("T0.item", "date", *caches))
    order, offsets, grid = layout.order, layout.offsets, layout.grid
    shared = caches[0]["roll_shared(T0.item, date)"][1]
    moves = caches[0]["roll_shared(T0.item, date)"][2][0]
    t = best_of(lambda: _kernels.roll_moves(order, offsets, shared, grid), repeat=3)
    return t, moves.nbytes / len(order)


def without_moves(df, stat):
    """roll on the shuffled panel with its rows read through the order, as before the
    moves: (cached s, first call s)."""
    prepare = _kernels.roll_prepare
    _numba._kernels.roll_prepare = functools.partial(prepare, moves_share=float("inf"))
    try:
        caches = ({}, {})
        roll(df, stat, caches)
        return (best_of(lambda: roll(df, stat, caches), repeat=3),
                best_of(lambda: roll(df, stat, ({}, {})), repeat=2))
    finally:
        _numba._kernels.roll_prepare = prepare


def time_order_cost(df, shared=False):
    caches = ({}, {})
    g = get_grouping(df, "item", "T0.item", *caches)
    t, valid = _time_values(df.get_column("date"))
    return best_of(lambda: _kernels.time_order(g.order, g.offsets, t, valid, shared), repeat=5)


def time_order_peers(df):
    """The same order from numpy on one thread: a stable argsort of the group code
    scaled by the time range plus the time (np.lexsort((t, codes)) gives the same and
    takes longer), and the gather of the times through the grouping's order alone."""
    g = get_grouping(df, "item", "T0.item", {}, {})
    t, _ = _time_values(df.get_column("date"))
    span = int(t.max()) - int(t.min()) + 1
    key = g.codes.astype(np.int64) * span + (t - t.min())
    t_argsort = best_of(lambda: np.argsort(key, kind="stable"), repeat=2)
    gathered = np.empty_like(t)
    t_take = best_of(lambda: np.take(t, g.order, out=gathered), repeat=5)
    return t_argsort, t_take


def main(stats):
    before = _kernels.get_n_jobs()
    panels = {"s": make_panel(False), "x": make_panel(True)}
    col = panels["s"]["n1"].to_numpy()
    dst = np.empty_like(col)
    t_copy = best_of(lambda: np.copyto(dst, col), repeat=5)
    print("np.copyto of the column: %.1f ms" % (t_copy * 1e3))
    # The floors of moving the column through a random permutation in one pass.
    perm = np.random.default_rng(1).permutation(len(col))
    t_take = best_of(lambda: np.take(col, perm, out=dst), repeat=3)
    t_scatter = best_of(lambda: dst.__setitem__(perm, col), repeat=3)
    print("np.take(column, perm): %.1f ms, out[perm] = column: %.1f ms" % (t_take * 1e3, t_scatter * 1e3))
    try:
        t_argsort, t_take = time_order_peers(panels["x"])
        print("numpy on the shuffled panel, 1 thread: stable argsort of code * range + time %.1f ms, "
              "np.take of the times through the order %.1f ms" % (t_argsort * 1e3, t_take * 1e3))
        for jobs in (1, 8):
            _kernels.set_n_jobs(jobs)
            t_s, t_x = time_order_cost(panels["s"]), time_order_cost(panels["x"])
            t_xs = time_order_cost(panels["x"], shared=True)
            print("%d thread(s): time_order sorted %.1f ms, shuffled %.1f ms (with the shared runs %.1f ms); "
                  "shuffled / sorted %.2fx, / np.copyto %.1fx, / numpy argsort %.3fx, / np.take %.2fx"
                  % (jobs, t_s * 1e3, t_x * 1e3, t_xs * 1e3, t_x / t_s, t_x / t_copy, t_x / t_argsort, t_x / t_take))
            t_plan, per_row = plan_cost(panels["x"])
            print("%d thread(s): plan of the moves (shuffled) %.1f ms, %.2f bytes a row" % (jobs, t_plan * 1e3, per_row))
        print("cx0, fx0: shuffled with the rows read through the order (no plan of moves), the same run")
        print("%-7s %3s %9s %9s %9s %9s %9s %9s | %7s %7s %7s %7s" % (
            "stat", "thr", "cs", "cx", "cx0", "fs", "fx", "fx0", "cx/cs", "cx0/cs", "fs/cs", "fx/cx"))
        for stat in stats:
            for jobs in (1, 8):
                _kernels.set_n_jobs(jobs)
                t = {}
                for label, df in panels.items():
                    caches = ({}, {})
                    roll(df, stat, caches)
                    t["c" + label] = best_of(lambda: roll(df, stat, caches), repeat=3)
                    t["f" + label] = best_of(lambda: roll(df, stat, ({}, {})), repeat=2)
                t["cx0"], t["fx0"] = without_moves(panels["x"], stat)
                print("%-7s %3d %s%s%s%s%s%s| %6.2fx %6.2fx %6.2fx %6.2fx"
                      % (stat, jobs, ms(t["cs"]), ms(t["cx"]), ms(t["cx0"]), ms(t["fs"]), ms(t["fx"]), ms(t["fx0"]),
                         t["cx"] / t["cs"], t["cx0"] / t["cs"], t["fs"] / t["cs"], t["fx"] / t["cx"]))
        for jobs in (1, 8):
            _kernels.set_n_jobs(jobs)
            for stat in ("mean", "std"):
                t_merge, t_roll = merge_roll_times(panels["x"], stat)
                print("shuffled merge_roll %-4s shift_t 1, shift_k 2, %d thread(s): %7.1f ms, roll %7.1f ms, "
                      "ratio %5.2fx (target <= 1.5x)" % (stat, jobs, t_merge * 1e3, t_roll * 1e3, t_merge / t_roll))
    finally:
        _kernels.set_n_jobs(before)


if __name__ == "__main__":
    main(sys.argv[1:] or STATS)
