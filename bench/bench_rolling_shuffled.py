"""Rolling statistics on the same 10M-row panel stored date-major and shuffled.

Panel as in bench_rolling.py: 2,000 dates x 5,000 items (float32 values, 1% NaN),
window 100, grouped by item, windows over the date. For each statistic and thread count
it prints kestrova's time with the grouping cached (c) and on a first call (f), for the
rows in date-major order (s) and the same rows shuffled (x), and the ratios shuffled /
sorted (target: within 2x, cached, 1 and 8 threads) and first call / cached. It also
prints what building the time order costs on both layouts, what the plan that moves
the rows of the shuffled panel costs (time, bytes a row), merge_roll with shifts on the
shuffled panel against the same roll, np.copyto of the column (the memory floor) and
np.take / a scatter of the column through a random permutation (one pass each).

Run as ``cd bench && OPENBLAS_NUM_THREADS=1 ../.venv/bin/python bench_rolling_shuffled.py [stat ...]``.
The machine is shared: read the ratios.
"""
import sys

import numpy as np

from _timing import best_of
from bench_rolling import STATS, make_panel, merge_roll_times, roll
from kestrova import _kernels
from kestrova.core.op import _numba
from kestrova.core.op._numba import _time_values, get_grouping, roll_layout


def ms(t):
    return "%8.1f " % (t * 1e3)


def plan_cost(df):
    """The plan that moves the rows of the shuffled panel's shared runs: (ms to build it, bytes a row)."""
    caches = ({}, {})
    roll(df, "mean", caches)
    order, offsets, _, grid, _ = roll_layout(df, "item", "date", "T0.item", *caches)
    shared = caches[0]["roll_shared(T0.item, date)"][1]
    moves = caches[0]["roll_shared(T0.item, date)"][2][0]
    t = best_of(lambda: _kernels.roll_moves(order, offsets, shared, grid), repeat=3)
    return t, moves.nbytes / len(order)


def without_moves(df, stat):
    """roll on the shuffled panel with its rows read through the order, as before the
    moves: (cached s, first call s)."""
    share = _numba._MOVES_SHARE
    _numba._MOVES_SHARE = float("inf")
    try:
        caches = ({}, {})
        roll(df, stat, caches)
        return (best_of(lambda: roll(df, stat, caches), repeat=3),
                best_of(lambda: roll(df, stat, ({}, {})), repeat=2))
    finally:
        _numba._MOVES_SHARE = share


def time_order_cost(df):
    caches = ({}, {})
    g = get_grouping(df, "item", "T0.item", *caches)
    t, valid = _time_values(df.get_column("date"))
    return best_of(lambda: _kernels.time_order(g.order, g.offsets, t, valid), repeat=3)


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
        for jobs in (1, 8):
            _kernels.set_n_jobs(jobs)
            print("%d thread(s): time_order sorted %.1f ms, shuffled %.1f ms"
                  % (jobs, time_order_cost(panels["s"]) * 1e3, time_order_cost(panels["x"]) * 1e3))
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
