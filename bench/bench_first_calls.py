"""The first calls of a rolling statistic over group ids on a date-major panel (the
headline's layout: one date block of 5,000 items after another): the ids of
``x(di, ii)`` and ``x(di, ti)``, the grouping of the ids, the time order laid out
with the groups in the order of their first rows and its grid runs, and, as a roll
takes them where the ids repeat one period, the grouping by period and the time order
with both grids from it, each against its peers in the same run, at 1 and 8 kernel
threads.

Peers: ``np.copyto`` of a column of the result's width into a warm buffer and
``a.copy()`` into fresh memory (the floors: a first call writes fresh memory, whose
pages the system clears first), ``np.argsort(kind="stable")`` (an order), and polars'
dense rank of the key struct and ``group_by`` (ids and groups).

Then the same panel with its rows shuffled: the grouping by item and the renumbering of
its time order by first row (or the test that tells no grid comes of it), beside
np.copyto of the key, np.bincount, np.unique(return_inverse) and a stable np.argsort.

Usage: .venv/bin/python bench/bench_first_calls.py [n_dates]   (2000: 10M rows; 20000:
100M rows, about 4 GiB: run that under ``flock /tmp/kestrova-bigmem.lock``)
"""
import gc
import os
import sys
import warnings

import numpy as np
import polars as pl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_of  # noqa: E402

N_ITEMS = 5_000


def fresh(fn, repeat=3):
    """best_of with the garbage of the last call collected first."""
    def call():
        fn()
        gc.collect()
    return best_of(call, repeat)


def untimed_gc(fn, repeat=3):
    """The shortest of `repeat` calls of fn, the garbage collected between them, untimed."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        best = min(best, best_of(fn, 1))
    return best


def main(n_dates):
    from kestrova import _kernels
    from kestrova.core.op.cohortix import Cohortix

    warnings.simplefilter("ignore", RuntimeWarning)  # ids that two key rows share
    n = n_dates * N_ITEMS
    ti = np.repeat(np.arange(n_dates, dtype=np.int32), N_ITEMS)
    df = pl.DataFrame({"di": np.zeros(n, np.int32), "ti": ti, "ii": np.tile(np.arange(N_ITEMS, dtype=np.int32), n_dates)})
    by_item, by_date = df.select("di", "ii"), df.select("di", "ti")
    ids_item, ids_date = Cohortix.x(by_item), Cohortix.x(by_date)
    _, order, offsets = _kernels.group_index(ids_item, None)
    order2, offsets2, _ = _kernels.time_order_rows_first(order, offsets, ti, None)
    period = _kernels.group_index_period(ids_item, None)  # the ids repeat the items date after date
    col32, col64 = ids_item.copy(), np.arange(n, dtype=np.int64)
    out32, out64 = np.empty_like(col32), np.empty_like(col64)
    print("[first calls] %s rows, %d dates x %d items" % (format(n, ","), n_dates, N_ITEMS))
    peers = {
        "np.argsort stable, ids": best_of(lambda: np.argsort(ids_item, kind="stable"), 1),
        "polars rank dense (di, ii)": best_of(lambda: by_item.select(pl.struct("di", "ii").rank("dense")), 1),
        "polars group_by (di, ii)": best_of(lambda: by_item.with_row_index().group_by("di", "ii").agg("index"), 1),
    }
    print("  peers (one thread or their own pools): " + ", ".join("%s %.3f s" % kv for kv in peers.items()))
    before = _kernels.get_n_jobs()
    try:
        for threads in (1, 8):
            _kernels.set_n_jobs(threads)
            floor32 = fresh(lambda: np.copyto(out32, col32))
            floor64 = fresh(lambda: np.copyto(out64, col64))
            fresh32, fresh64 = fresh(lambda: col32.copy()), fresh(lambda: col64.copy())
            print("  %d thread(s): np.copyto int32 %.1f ms, int64 %.1f ms; copy into fresh memory int32 %.1f ms, "
                  "int64 %.1f ms" % (threads, floor32 * 1e3, floor64 * 1e3, fresh32 * 1e3, fresh64 * 1e3))
            rows = [
                ("x(di, ii)", fresh(lambda: Cohortix.x(by_item)), floor32, fresh32),
                ("x(di, ti)", fresh(lambda: Cohortix.x(by_date)), floor32, fresh32),
                ("grouping of x(di, ii)", fresh(lambda: _kernels.group_index(ids_item, None)), 2 * floor32,
                 2 * fresh32),
                ("grouping of x(di, ti)", fresh(lambda: _kernels.group_index(ids_date, None)), 2 * floor32,
                 2 * fresh32),
                ("time order by first row", fresh(lambda: _kernels.time_order_rows_first(order, offsets, ti, None)),
                 floor64, fresh64),
                ("grid runs of that order", fresh(lambda: _kernels.roll_grid(ti, None, order2, offsets2)), floor64,
                 fresh64),
            ]
            if period is not None:
                rows += [
                    ("grouping by period", fresh(lambda: _kernels.group_index_period(ids_item, None)), floor32,
                     fresh32),
                    ("order + grids by period", fresh(lambda: _kernels.time_order_period(*period, ti, None)),
                     floor64, fresh64),
                ]
            for label, t, floor, floor_fresh in rows:
                print("    %-26s %8.1f ms   %5.1fx copyto   %5.1fx fresh copy" % (label, t * 1e3, t / floor,
                                                                                 t / floor_fresh))
    finally:
        _kernels.set_n_jobs(before)


def shuffled(n_dates):
    """The grouping by item of the same panel with its rows shuffled (a narrow int32 key
    without runs or period) and the renumbering of its time order by first row, beside
    np.copyto of the key and numpy's groupings of it (one thread)."""
    from kestrova import _kernels

    rng = np.random.default_rng(0)
    n = n_dates * N_ITEMS
    perm = rng.permutation(n)
    item = np.tile(np.arange(N_ITEMS, dtype=np.int32), n_dates)[perm]
    date = np.repeat(np.arange(n_dates, dtype=np.int32), N_ITEMS)[perm]
    _, order, offsets = _kernels.group_index(item, None)
    t_order = _kernels.time_order(order, offsets, date, None)
    out = np.empty_like(item)
    print("[shuffled panel] %s rows; numpy on one thread: np.bincount %.1f ms, np.unique(return_inverse) %.1f ms, "
          "np.argsort stable %.1f ms" % (format(n, ","), untimed_gc(lambda: np.bincount(item)) * 1e3,
                                          untimed_gc(lambda: np.unique(item, return_inverse=True), 1) * 1e3,
                                          untimed_gc(lambda: np.argsort(item, kind="stable"), 1) * 1e3))

    def renumbered():  # what a roll worked out before it could tell that no grid comes of it
        r = _kernels.groups_by_first_row(t_order, offsets)
        return r is not None and _kernels.roll_grid(date, None, r[0], r[1])

    before = _kernels.get_n_jobs()
    try:
        for threads in (1, 8):
            _kernels.set_n_jobs(threads)
            floor = untimed_gc(lambda: np.copyto(out, item))
            rows = [("grouping by item", untimed_gc(lambda: _kernels.group_index(item, None))),
                    ("renumbered order + grid", untimed_gc(renumbered))]
            if hasattr(_kernels, "renumbering_may_grid"):
                rows.append(("renumbering_may_grid", untimed_gc(lambda: _kernels.renumbering_may_grid(t_order, offsets))))
            print("  %d thread(s): np.copyto int32 %.1f ms" % (threads, floor * 1e3))
            for label, t in rows:
                print("    %-26s %8.1f ms   %5.1fx copyto" % (label, t * 1e3, t / floor))
    finally:
        _kernels.set_n_jobs(before)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
    shuffled(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
