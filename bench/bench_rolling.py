"""Rolling statistics at 10M rows against the best peers on their best layouts.

Panel: 2,000 dates x 5,000 items (float32 values, 1% NaN), window 100, grouped by item,
windows over the date. For each statistic it prints kestrova's time (cached grouping and
first call, 1 and 8 threads, rows in date-major order and shuffled), bottleneck move_*
on the contiguous items x dates array (one thread), polars rolling_*_by().over(), and
np.copyto of the column (the memory floor), with the ratios and the targets:

- mean, sum, std, var, zscore, cached, sorted, 1 thread: at most bottleneck's time;
  8 threads: at most a quarter of it;
- min, max: 1 thread at most half of bottleneck move_min/move_max; median, rank: at most
  half of move_median/move_rank;
- shuffled within 2x of sorted; first call within 2x of cached;
- median/rank over one group of 10M rows with window 1,000,000 under 10 s on one thread;
- merge_roll mean/std with shifts within 1.5x of the same roll;
- count, nonan, nan, skew, kurt, corr, cov, beta (the window states beside the moments
  of order 2), cached, sorted: at most 1.5x roll(std) at 1 and at 8 threads. Their peers:
  bottleneck move_sum of the row/value indicator (counts), numbagg move_corr/move_cov
  (beta: move_cov / move_var), polars rolling_sum_by of the indicator,
  rolling_skew/rolling_kurtosis and rolling_corr/rolling_cov over the item's rows by
  index (the panel has every date), and merge_roll with shifts against the same roll.

The same panel stored item by item (bottleneck's own layout) gets a table of its own:
speed-ups over bottleneck move_* and numbagg move_* on the items x dates view of the very
same column, with the in-place path off (before) and on, cached and first call, 1 and 8
threads; targets: mean, sum, std, var, zscore at least 1x bottleneck on one thread and 3x
with 8; min, max 2x, median 1.5x on one thread; corr 1x numbagg move_corr with 8 threads;
first call within 2x of cached. ``bench_rolling.py item-major [stat ...]`` runs it alone.

The kernel alone (the cached layout handed to the kernel) is set beside bottleneck's and
numbagg's move_* on the items x dates array and the faster of them.

One value of 1e200 in each item (float64 values) must cost no more than 1.2x the same
panel without it, date-major and item-major, window 100 and the whole item, shown beside
the faster of bottleneck and numbagg move_* on the items x dates array holding the same
values and np.copyto of the float64 column: ``bench_rolling.py huge [stat ...]`` runs it
alone; ``bench_rolling.py ordinary`` times the
usual moments alone, one line a case, to set beside another build's run.

Items longer than a tile (250 items x 40,000 dates, and a few long series: 10 items x
1,000,000 dates) get a table of their own against the same peers, date-major and
item-major: ``bench_rolling.py long [stat ...]`` runs it. The panel with a tenth of its rows
dropped at random (items of unequal dates, which the peers' moving windows cannot take) is
set beside polars rolling_*_by().over() and np.copyto of its column, date-major and
item-major: ``bench_rolling.py unbalanced [stat ...]`` runs it. Groups of 1, 2 and 16 rows
(2M rows), scattered over the table or stored group after group, are set beside polars and
the groups of 16 rows: ``bench_rolling.py small [stat ...]`` runs it.

Run as ``.venv/bin/python bench/bench_rolling.py [stat ...]`` (needs the bench extra for
the peers; missing peers are skipped). The machine is shared: read the ratios.
"""
import sys
import time

import numpy as np
import polars as pl

from _timing import best_of
from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master, LayoutCache, prepare_layout
from kestrova.core.op._numba_merge_roll import OP_merge_master

try:
    import bottleneck as bn
except ImportError:  # the bench extra is not installed
    bn = None
try:
    import numbagg
except ImportError:
    numbagg = None

N_DATES, N_ITEMS, K = 2_000, 5_000, 100
STATS = ("mean", "sum", "std", "var", "zscore", "min", "max", "median", "rank")
STATES = ("count", "nonan", "nan", "skew", "kurt", "corr", "cov", "beta")
PAIRS = ("corr", "cov", "beta")
STATE_TARGET = 1.5  # kestrova / roll(std), 1 and 8 threads
TARGET = {"mean": 1.0, "sum": 1.0, "std": 1.0, "var": 1.0, "zscore": 1.0,
          "min": 0.5, "max": 0.5, "median": 0.5, "rank": 0.5}  # kestrova / bottleneck, 1 thread


def make_panel(shuffle, seed=0):
    rng = np.random.default_rng(seed)
    n = N_DATES * N_ITEMS
    n1 = rng.standard_normal(n, dtype=np.float32)
    n1[rng.random(n) < 0.01] = np.nan
    n2 = (0.5 * n1 + rng.standard_normal(n, dtype=np.float32)).astype(np.float32)
    n2[rng.random(n) < 0.01] = np.nan
    df = pl.DataFrame({
        "date": np.repeat(np.arange(N_DATES, dtype=np.int32), N_ITEMS),
        "item": np.tile(np.arange(N_ITEMS, dtype=np.int32), N_DATES),
        "n1": n1,
        "n2": n2,
    })
    if shuffle:
        df = df[rng.permutation(n)]
    return df


def roll(df, stat, caches, k=K):
    cols = ["n1", "n2"] if stat in PAIRS else ["n1"]
    return Cohortix_master(df, ["item"], cols, "roll_" + stat, "date", k, caches[0], caches[1],
                           "T0.item", {}, None)


def bottleneck_time(stat, items_dates, k=K):
    """bottleneck move_* over the rows of the items x dates array (zscore: move_std), where
    it has the statistic."""
    fn = None if bn is None else getattr(bn, "move_std" if stat == "zscore" else "move_" + stat, None)
    if fn is None:
        return None
    return best_of(lambda: fn(items_dates, k, min_count=1, axis=1), repeat=3)


def numbagg_time(stat, items_dates, k=K, second=None):
    """numbagg move_* over the rows of the items x dates array (second: the other column's,
    for corr, cov and beta = move_cov / move_var), where it has the statistic."""
    if numbagg is None:
        return None
    if stat in PAIRS:
        if second is None:
            return None
        pair = {"corr": lambda a, b: numbagg.move_corr(a, b, window=k, min_count=1),
                "cov": lambda a, b: numbagg.move_cov(a, b, window=k, min_count=1),
                "beta": lambda a, b: numbagg.move_cov(a, b, window=k, min_count=1)
                / numbagg.move_var(a, window=k, min_count=1)}[stat]
        pair(items_dates[:2], second[:2])  # compiled on first use
        return best_of(lambda: pair(items_dates, second), repeat=3)
    fn = getattr(numbagg, "move_std" if stat == "zscore" else "move_" + stat, None)
    if fn is None:
        return None
    fn(items_dates[:2], window=k, min_count=1)  # compiled on first use
    return best_of(lambda: fn(items_dates, window=k, min_count=1), repeat=3)


def best_peer(*times):
    """The fastest of the peers that have the statistic (None: none has it)."""
    known = [t for t in times if t is not None]
    return min(known) if known else None


def polars_time(df, stat):
    name = {"zscore": "std"}.get(stat, stat)
    if stat == "rank" or not hasattr(pl.col("n1"), "rolling_%s_by" % name):
        return None
    expr = getattr(pl.col("n1").fill_nan(None), "rolling_%s_by" % name)("date", window_size="%di" % K).over("item")
    return best_of(lambda: df.select(expr), repeat=2)


def state_peers(stat, df, x, y):
    """The best peers of a window state on their best layouts, 1 thread where they have
    one: (bottleneck, numbagg, polars) seconds, None where a peer lacks the statistic.
    x, y: the items x dates arrays."""
    t_bn = t_nb = t_pl = None
    if stat in ("count", "nonan", "nan") and bn is not None:
        def indicator():
            ind = np.ones_like(x) if stat == "count" else (np.isnan(x) if stat == "nan" else ~np.isnan(x))
            return bn.move_sum(ind.astype(np.float32), K, min_count=1, axis=1)
        t_bn = best_of(indicator, repeat=3)
    if stat in PAIRS and numbagg is not None:
        fn = {"corr": lambda: numbagg.move_corr(x, y, window=K, min_count=1),
              "cov": lambda: numbagg.move_cov(x, y, window=K, min_count=1),
              "beta": lambda: numbagg.move_cov(x, y, window=K, min_count=1) / numbagg.move_var(x, window=K, min_count=1)}
        fn[stat]()  # compiled on first use
        t_nb = best_of(fn[stat], repeat=3)
    n1, n2 = pl.col("n1").fill_nan(None), pl.col("n2").fill_nan(None)
    by = dict(by="date", window_size="%di" % K)
    expr = {"count": pl.col("date").is_not_null().cast(pl.Int32).rolling_sum_by(**by),
            "nonan": n1.is_not_null().cast(pl.Int32).rolling_sum_by(**by),
            "nan": n1.is_null().cast(pl.Int32).rolling_sum_by(**by),
            "skew": n1.rolling_skew(K),
            "kurt": n1.rolling_kurtosis(K) if hasattr(n1, "rolling_kurtosis") else None,
            "corr": pl.rolling_corr(n1, n2, window_size=K),
            "cov": pl.rolling_cov(n1, n2, window_size=K),
            "beta": pl.rolling_cov(n1, n2, window_size=K) / n1.rolling_var(K)}[stat]
    if expr is not None:
        t_pl = best_of(lambda: df.select(expr.over("item")), repeat=2)
    return t_bn, t_nb, t_pl


def bench_states(df, stats, t_copy):
    """The window states beside the moments of order 2 against roll(std) and their peers."""
    col = df["n1"].to_numpy()
    x = np.ascontiguousarray(col.reshape(N_DATES, N_ITEMS).T)
    y = np.ascontiguousarray(df["n2"].to_numpy().reshape(N_DATES, N_ITEMS).T)
    print("window states (cached, sorted): ks ms at 1/8 threads, roll(std) the same run; peers 1 thread "
          "(nb: its threads), best of bn/nb/pl; target <= %.1fx std at 1 and 8 threads" % STATE_TARGET)
    print("%-6s %8s %8s %8s %8s %8s %8s %8s %8s | %7s %7s %7s %7s | target"
          % ("stat", "ks 1", "ks 8", "std 1", "std 8", "bn", "nb", "pl", "copy", "1/std", "8/std", "1/peer", "8/cp"))
    for stat in stats:
        times = {}
        for jobs in (1, 8):
            _kernels.set_n_jobs(jobs)
            for name in (stat, "std"):
                caches = ({}, {})
                roll(df, name, caches)
                times[name, jobs] = best_of(lambda: roll(df, name, caches), repeat=5)
        _kernels.set_n_jobs(1)
        t_bn, t_nb, t_pl = state_peers(stat, df, x, y)
        peers = [t for t in (t_bn, t_nb, t_pl) if t is not None]
        r1, r8 = times[stat, 1] / times["std", 1], times[stat, 8] / times["std", 8]
        print("%-6s%s%s%s%s%s%s%s%s| %s %s %s %s | %s"
              % (stat, ms(times[stat, 1]), ms(times[stat, 8]), ms(times["std", 1]), ms(times["std", 8]),
                 ms(t_bn), ms(t_nb), ms(t_pl), ms(t_copy), ratio(times[stat, 1], times["std", 1]),
                 ratio(times[stat, 8], times["std", 8]), ratio(times[stat, 1], min(peers) if peers else None),
                 ratio(times[stat, 8], t_copy), "met" if max(r1, r8) <= STATE_TARGET else "MISSED"))


# The panel stored item by item (each item's rows by date): targets as speed-ups over the
# peers on the same memory (peer ms / kestrova ms), cached, window 100.
ITEM_MAJOR_TARGET = {  # stat: (over bottleneck at 1 thread, over bottleneck at 8 threads)
    "mean": (1.0, 3.0), "sum": (1.0, 3.0), "std": (1.0, 3.0), "var": (1.0, 3.0), "zscore": (1.0, 3.0),
    "min": (2.0, None), "max": (2.0, None), "median": (1.5, None)}
NUMBAGG_TARGET_8 = {"corr": 1.0}  # over numbagg move_corr (its threads) at 8 threads


def item_major_times(df, stat):
    """kestrova on the item-major panel, with the in-place path off ("before": the paths
    there were until groups lying in place were read there) and on: {(mode, c|f, jobs): s}."""
    times = {}
    try:
        for mode in ("never", "auto"):
            _kernels.roll_in_place_mode(mode)
            for jobs in (1, 8):
                _kernels.set_n_jobs(jobs)
                caches = ({}, {})
                roll(df, stat, caches)
                times[mode, "c", jobs] = best_of(lambda: roll(df, stat, caches), repeat=3)
                times[mode, "f", jobs] = best_of(lambda: roll(df, stat, ({}, {})), repeat=2)
    finally:
        _kernels.roll_in_place_mode("auto")
    return times


def bench_item_major(sorted_df, stats, t_copy):
    """The panel stored item by item: bottleneck move_* and numbagg move_* over the
    items x dates view of the very same column, np.copyto of the column, kestrova with
    the in-place path off (b: before) and on (a: after), cached (c) and first call (f),
    at 1 and 8 threads."""
    # One chunk per column, as a panel loaded in this order lies: the numpy views below
    # are then the very memory kestrova reads.
    df = sorted_df.sort(["item", "date"]).rechunk()
    x = df["n1"].to_numpy().reshape(N_ITEMS, N_DATES)
    y = df["n2"].to_numpy().reshape(N_ITEMS, N_DATES)
    print("item-major panel (rows by item, then date): ks ms (b: in-place path off, a: on; c: cached, "
          "f: first call; 1/8 threads); bn: bottleneck move_* on the items x dates view (1 thread); "
          "nb: numbagg move_* (its threads); speed-ups are peer ms / ks ms")
    print("%-7s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s | %7s %7s %7s %7s %7s %7s | target"
          % ("stat", "b c1", "b c8", "a c1", "a c8", "a f1", "a f8", "bn", "nb", "copy", "b f1",
             "bn/ac1", "bn/ac8", "nb/ac8", "bc1/ac1", "af1/ac1", "af8/ac8"))
    for stat in stats:
        times = item_major_times(df, stat)
        _kernels.set_n_jobs(1)
        t_bn = t_nb = None
        name = "std" if stat == "zscore" else stat
        if bn is not None and hasattr(bn, "move_" + name):
            fn = getattr(bn, "move_" + name)
            t_bn = best_of(lambda: fn(x, K, min_count=1, axis=1), repeat=3)
        if numbagg is not None:
            if stat in PAIRS:
                nb_fn = {"corr": lambda: numbagg.move_corr(x, y, window=K, min_count=1),
                         "cov": lambda: numbagg.move_cov(x, y, window=K, min_count=1),
                         "beta": lambda: numbagg.move_cov(x, y, window=K, min_count=1)
                         / numbagg.move_var(x, window=K, min_count=1)}[stat]
            else:
                f = getattr(numbagg, "move_" + name, None)
                nb_fn = None if f is None else (lambda: f(x, window=K, min_count=1))
            if nb_fn is not None:
                nb_fn()  # compiled on first use
                t_nb = best_of(nb_fn, repeat=3)
        a1, a8 = times["auto", "c", 1], times["auto", "c", 8]
        missed = []
        tb1, tb8 = ITEM_MAJOR_TARGET.get(stat, (None, None))
        if t_bn is not None and tb1 is not None and t_bn / a1 < tb1:
            missed.append("bn/ac1 < %.1f" % tb1)
        if t_bn is not None and tb8 is not None and t_bn / a8 < tb8:
            missed.append("bn/ac8 < %.1f" % tb8)
        if t_nb is not None and stat in NUMBAGG_TARGET_8 and t_nb / a8 < NUMBAGG_TARGET_8[stat]:
            missed.append("nb/ac8 < %.1f" % NUMBAGG_TARGET_8[stat])
        for j in (1, 8):
            if times["auto", "f", j] > 2 * times["auto", "c", j]:
                missed.append("af%d > 2x ac%d" % (j, j))
        print("%-7s%s%s%s%s%s%s%s%s%s%s| %s %s %s %s %s %s | %s"
              % (stat, ms(times["never", "c", 1]), ms(times["never", "c", 8]), ms(a1), ms(a8),
                 ms(times["auto", "f", 1]), ms(times["auto", "f", 8]), ms(t_bn), ms(t_nb), ms(t_copy),
                 ms(times["never", "f", 1]), ratio(t_bn, a1), ratio(t_bn, a8), ratio(t_nb, a8),
                 ratio(times["never", "c", 1], a1), ratio(times["auto", "f", 1], a1),
                 ratio(times["auto", "f", 8], a8), "met" if not missed else "MISSED: " + ", ".join(missed)))
    _kernels.set_n_jobs(1)


def ms(t):
    return "     -   " if t is None else "%8.1f " % (t * 1e3)


def ratio(a, b):
    return "    -  " if a is None or b is None else "%6.2fx" % (a / b)


def main(stats, extras=True):
    before = _kernels.get_n_jobs()
    sorted_df = make_panel(False)
    shuffled_df = make_panel(True)
    n = sorted_df.height
    col = sorted_df["n1"].to_numpy()
    dst = np.empty_like(col)
    t_copy = best_of(lambda: np.copyto(dst, col), repeat=5)
    items_dates = np.ascontiguousarray(col.reshape(N_DATES, N_ITEMS).T)
    print("rolling statistics: %d rows (%d dates x %d items), window %d; np.copyto of the column %.1f ms"
          % (n, N_DATES, N_ITEMS, K, t_copy * 1e3))
    if any(s not in STATES for s in stats):
        print("ks: kestrova ms (c: cached grouping, f: first call; s: sorted, x: shuffled; 1/8 threads); "
              "bn: bottleneck move_* on items x dates (1 thread); nb: numbagg move_* (its threads); "
              "pl: polars rolling_*_by().over()")
        print("%-7s %9s %9s %9s %9s %9s %9s %9s %9s %9s | %7s %7s %7s %7s %7s | target"
              % ("stat", "ks cs1", "ks cs8", "ks cx1", "ks fs1", "ks fx1", "bn", "nb", "pl", "copy",
                 "cs1/bn", "cs8/bn", "cx/cs", "fs/cs", "cs1/cp"))
    layouts = []
    try:
        for stat in [s for s in stats if s not in STATES]:
            times = {}
            for label, df in (("s", sorted_df), ("x", shuffled_df)):
                for jobs in (1, 8):
                    _kernels.set_n_jobs(jobs)
                    caches = ({}, {})
                    roll(df, stat, caches)
                    times["c%s%d" % (label, jobs)] = best_of(lambda: roll(df, stat, caches), repeat=3)
                    times["f%s%d" % (label, jobs)] = best_of(lambda: roll(df, stat, ({}, {})), repeat=2)
            _kernels.set_n_jobs(1)
            t_bn = bottleneck_time(stat, items_dates)
            t_nb = numbagg_time(stat, items_dates)
            t_pl = polars_time(sorted_df, stat)
            target = TARGET.get(stat)
            met = ""
            if t_bn is not None and target is not None:
                ok1 = times["cs1"] <= target * t_bn
                ok8 = stat not in ("mean", "sum", "std", "var", "zscore") or times["cs8"] <= t_bn / 4
                met = "%s (1 thread <= %.1fx bn%s)" % ("met" if ok1 and ok8 else "MISSED", target,
                                                       ", 8 threads <= bn/4" if stat in ("mean", "sum", "std", "var", "zscore") else "")
            print("%-7s %s%s%s%s%s%s%s%s%s| %s %s %s %s %s | %s"
                  % (stat, ms(times["cs1"]), ms(times["cs8"]), ms(times["cx1"]), ms(times["fs1"]),
                     ms(times["fx1"]), ms(t_bn), ms(t_nb), ms(t_pl), ms(t_copy), ratio(times["cs1"], t_bn),
                     ratio(times["cs8"], t_bn), ratio(times["cx1"], times["cs1"]),
                     ratio(times["fs1"], times["cs1"]), ratio(times["cs1"], t_copy), met))
            layouts.append((stat, times))
        if layouts:
            print_layouts(layouts)
        item_major = [s for s in stats if s in ITEM_MAJOR_TARGET or s in PAIRS or s in ("rank",)]
        if item_major:
            bench_item_major(sorted_df, item_major, t_copy)
        moments = [s for s in stats if s in ("mean", "sum", "std", "var", "zscore")]
        if moments:
            bench_kernel_alone(sorted_df, moments, items_dates, t_copy)
        states = [s for s in stats if s in STATES]
        if states:
            bench_states(sorted_df, states, t_copy)
        if extras:
            bench_merge_roll(sorted_df)
            bench_one_group()
        if states:
            bench_merge_roll(sorted_df, [s for s in states if s not in PAIRS])
    finally:
        _kernels.set_n_jobs(before)


def print_layouts(layouts):
    """Shuffled against sorted and first call against cached, at 1 and 8 threads, from the
    times the main table took (target: within 2x each)."""
    print("layouts: ks ms (c: cached, f: first call; s: sorted, x: shuffled) at 1/8 threads; "
          "target: cx <= 2x cs and f <= 2x c (sorted and shuffled), 1 and 8 threads")
    keys = ["%s%s%d" % (c, l, j) for j in (1, 8) for l in "sx" for c in "cf"]
    print("%-7s" % "stat" + "".join("%8s " % k for k in keys)
          + " | %7s %7s %7s %7s %7s %7s | target" % ("cx/cs1", "cx/cs8", "fs/cs1", "fs/cs8", "fx/cx1", "fx/cx8"))
    for stat, times in layouts:
        pairs = [("cx", "cs"), ("fs", "cs"), ("fx", "cx")]
        rs = {(a, b, j): times["%s%d" % (a, j)] / times["%s%d" % (b, j)] for a, b in pairs for j in (1, 8)}
        missed = ["%s/%s %d thr" % (a, b, j) for (a, b, j), r in rs.items() if r > 2.0]
        print("%-7s" % stat + "".join(ms(times[k]) for k in keys)
              + "| " + " ".join(ratio(times["%s%d" % (a, j)], times["%s%d" % (b, j)])
                                for a, b in pairs for j in (1, 8))
              + " | " + ("met" if not missed else "MISSED: " + ", ".join(missed)))


def bench_kernel_alone(df, stats, items_dates, t_copy):
    """The window kernel alone on the cached layout (no per-call checks of the cached
    grouping and time order, which read the key and time columns), against bottleneck,
    numbagg and the best of them (pr) on the items x dates array."""
    print("kernel alone (cached layout, sorted): ms at 1/8 threads; the rest of a call checks the cached "
          "grouping and time order against digests of the key and time columns; bn: bottleneck move_* "
          "(1 thread), nb: numbagg move_* (its threads), on items x dates; pr: the faster of them")
    print("%-7s %9s %9s %9s %9s %9s | %7s %7s %7s %7s %7s" % (
        "stat", "k 1", "k 8", "bn", "nb", "copy", "k1/bn", "k8/bn", "k1/pr", "k8/pr", "k1/cp"))
    caches = ({}, {})
    roll(df, "mean", caches)
    layout = prepare_layout(df, "item", LayoutCache("T0.item", "date", *caches))
    order, offsets, (t, valid), grid = layout.order, layout.offsets, layout.times, layout.grid
    x = df["n1"].to_numpy()
    for stat in stats:
        times = {}
        for jobs in (1, 8):
            _kernels.set_n_jobs(jobs)
            times[jobs] = best_of(lambda: _kernels.roll_stat_int(stat, x, None, t, valid, order, offsets, float(K),
                                                                 None, grid), repeat=5)
        _kernels.set_n_jobs(1)
        t_bn, t_nb = bottleneck_time(stat, items_dates), numbagg_time(stat, items_dates)
        t_pr = best_peer(t_bn, t_nb)
        print("%-7s %s%s%s%s%s| %s %s %s %s %s" % (
            stat, ms(times[1]), ms(times[8]), ms(t_bn), ms(t_nb), ms(t_copy), ratio(times[1], t_bn),
            ratio(times[8], t_bn), ratio(times[1], t_pr), ratio(times[8], t_pr), ratio(times[1], t_copy)))


def merge_roll_times(df, stat):
    """merge_roll of the frame against itself with shifts (shift_t 1, shift_k 2) and the
    same roll, cached, at the current thread count: (merge_roll s, roll s)."""
    right = df.select("item", "date", "n1")
    caches = ({}, {})
    roll(df, stat, caches)
    t_roll = best_of(lambda: roll(df, stat, caches), repeat=3)

    def merge(c):
        return OP_merge_master(df, ["item"], "date", right, ["item"], "date", "n1", "merge_roll_" + stat,
                               K, c[0], c[1], {}, "T0.item", "T1.item", 1, 2)
    caches = ({}, {})
    merge(caches)
    return best_of(lambda: merge(caches), repeat=3), t_roll


def bench_merge_roll(df, stats=("mean", "std")):
    """merge_roll with shifts against the same roll (target: within 1.5x)."""
    for jobs in (1, 8):
        _kernels.set_n_jobs(jobs)
        for stat in stats:
            t_merge, t_roll = merge_roll_times(df, stat)
            print("merge_roll %-5s shift_t 1, shift_k 2, %d thread(s): %8.1f ms, roll %8.1f ms, ratio %5.2fx (target <= 1.5x) %s"
                  % (stat, jobs, t_merge * 1e3, t_roll * 1e3, t_merge / t_roll,
                     "met" if t_merge <= 1.5 * t_roll else "MISSED"))


def bench_one_group(n=10_000_000, k=1_000_000):
    """median and rank over one group of n rows (many tied times) with a wide window."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal(n)
    t = np.sort(rng.integers(0, n // 4, n)).astype(np.float64)  # about 4 rows per time
    order = np.arange(n, dtype=np.int64)
    offsets = np.array([0, n], np.int64)
    _kernels.set_n_jobs(1)
    for stat in ("median", "rank"):
        t_one = best_of(lambda: _kernels.roll_stat(stat, x, None, t, order, offsets, float(k // 4), None), repeat=1)
        print("one group of %d rows, window %d (tied times), %s, 1 thread: %.2f s (target < 10 s) %s"
              % (n, k, stat, t_one, "met" if t_one < 10 else "MISSED"))


def panel64(item_major, huge, seed=0):
    """The panel with float64 values, date-major or item-major; huge: one value of 1e200 in
    each item, at a date of its own."""
    df = make_panel(False, seed).with_columns(pl.col("n1").cast(pl.Float64), pl.col("n2").cast(pl.Float64))
    if huge:
        at = np.random.default_rng(seed + 1).integers(0, N_DATES, N_ITEMS)
        hit = at[df["item"].to_numpy()] == df["date"].to_numpy()
        df = df.with_columns(pl.when(pl.Series(hit)).then(1e200).otherwise(pl.col("n1")).alias("n1"))
    # polars' sort may leave the frame in several chunks, which each roll's read would copy
    # back into one: the timings are the kernels', as in the item-major table
    return df.sort(["item", "date"]).rechunk() if item_major else df


def huge_floors(stats):
    """For the panel with one 1e200 in each item: the faster of bottleneck and numbagg
    move_* on its items x dates float64 arrays, by (stat, window), and np.copyto of its
    float64 column."""
    df = panel64(False, True)
    col = df["n1"].to_numpy()
    dst = np.empty_like(col)
    t_copy = best_of(lambda: np.copyto(dst, col), repeat=5)
    x = np.ascontiguousarray(col.reshape(N_DATES, N_ITEMS).T)
    y = np.ascontiguousarray(df["n2"].to_numpy().reshape(N_DATES, N_ITEMS).T)
    _kernels.set_n_jobs(1)
    with np.errstate(all="ignore"):  # the peers' sums overflow at 1e200: only their time is read
        peers = {(stat, k): best_peer(bottleneck_time(stat, x, k), numbagg_time(stat, x, k, y))
                 for stat in stats for k in (K, N_DATES)}
    return peers, t_copy


HUGE_ROUNDS = 6


def bench_huge(stats=("mean", "std", "zscore", "skew", "kurt", "corr")):
    """One value of 1e200 in each item (float64 values) against the same panel without it,
    date-major and item-major, window K and the whole item, 1 and 8 threads, cached, and
    the first call (its layout built afresh) beside it. Target: within 1.2x. Beside them, the faster of bottleneck and numbagg move_* on the
    items x dates array with the 1e200 values (pr), and np.copyto of the float64 column."""
    peers, t_copy = huge_floors(stats)
    print("one 1e200 in each item, float64 values: ks ms with / without it (cached), 1 and 8 threads; "
          "target <= 1.2x; pr: the faster of bottleneck move_* (1 thread) and numbagg move_* (its threads) "
          "on items x dates with it; copy: np.copyto of the float64 column %.1f ms" % (t_copy * 1e3))
    print("%-7s %-11s %6s %4s %9s %9s %7s %9s | %7s %7s | %9s %9s %7s | target"
          % ("stat", "layout", "window", "jobs", "with", "without", "ratio", "pr", "with/pr", "with/cp",
             "1st with", "without", "ratio"))
    for item_major in (False, True):
        dfs = {huge: panel64(item_major, huge) for huge in (True, False)}
        # the process's first call at this size (its result blocks mapped and paged in, once
        # a session) is no case's own
        roll(dfs[False], stats[0], ({}, {}))
        for stat in stats:
            for k in (K, N_DATES):
                for jobs in (1, 8):
                    _kernels.set_n_jobs(jobs)
                    # the threads' first call of the statistic's state (their scratch made
                    # once a session) is no case's own either
                    roll(dfs[False], stat, ({}, {}), k)
                    first, caches = {}, {huge: ({}, {}) for huge in dfs}
                    for huge, df in dfs.items():
                        t0 = time.perf_counter()
                        roll(df, stat, caches[huge], k)
                        first[huge] = time.perf_counter() - t0
                    # the cached calls with and without it in turn, the shortest of each: a
                    # ratio of two runs apart moved by 0.2 and more on a shared machine
                    t = {huge: float("inf") for huge in dfs}
                    for _ in range(HUGE_ROUNDS):
                        for huge, df in dfs.items():
                            t[huge] = min(t[huge], best_of(lambda: roll(df, stat, caches[huge], k), repeat=1))
                    r = t[True] / t[False]
                    print("%-7s %-11s %6d %4d %s%s%s %s| %s %s | %s%s%s | %s" % (
                        stat, "item-major" if item_major else "date-major", k, jobs, ms(t[True]), ms(t[False]),
                        ratio(t[True], t[False]), ms(peers[stat, k]), ratio(t[True], peers[stat, k]),
                        ratio(t[True], t_copy), ms(first[True]), ms(first[False]), ratio(first[True], first[False]),
                        "met" if r <= 1.2 else "MISSED"))


def bench_ordinary(stats=("mean", "std", "zscore", "skew", "corr")):
    """The usual float32 panel, date-major and item-major, cached, 1 and 8 threads: one line
    a case, to set beside the same run of another build."""
    for item_major in (False, True):
        df = make_panel(False)
        if item_major:
            df = df.sort(["item", "date"]).rechunk()
        for stat in stats:
            for jobs in (1, 8):
                _kernels.set_n_jobs(jobs)
                caches = ({}, {})
                roll(df, stat, caches)
                t = best_of(lambda: roll(df, stat, caches), repeat=5)
                print("%-7s %-11s %d %s" % (stat, "item-major" if item_major else "date-major", jobs, ms(t)))


def cached_and_first(frame, stat, jobs):
    """kestrova's cached roll of stat over frame at jobs threads (best of 5) and its first
    call (the layout built afresh), after a call of its own: the threads' first call of
    the statistic (their scratch made once a session) is no case's own."""
    _kernels.set_n_jobs(jobs)
    roll(frame, stat, ({}, {}))
    caches = ({}, {})
    t0 = time.perf_counter()
    roll(frame, stat, caches)
    first = time.perf_counter() - t0
    return best_of(lambda: roll(frame, stat, caches), repeat=5), first


def bench_long(stats=("mean", "std", "zscore", "corr"), n_items=250):
    """Items longer than a tile (10M rows as n_items items of 10M / n_items dates), date-major
    and item-major, window K, 1 and 8 threads, cached and the first call (its layout built
    afresh), against the faster of bottleneck (1 thread) and numbagg (its threads) move_* on
    the items x dates array, and np.copyto of the float32 column."""
    global N_ITEMS, N_DATES
    saved = N_ITEMS, N_DATES
    N_ITEMS, N_DATES = n_items, 10_000_000 // n_items
    try:
        df = make_panel(False)
        col = df["n1"].to_numpy()
        dst = np.empty_like(col)
        t_copy = best_of(lambda: np.copyto(dst, col), repeat=5)
        x = np.ascontiguousarray(col.reshape(N_DATES, N_ITEMS).T)
        y = np.ascontiguousarray(df["n2"].to_numpy().reshape(N_DATES, N_ITEMS).T)
        _kernels.set_n_jobs(1)
        peers = {stat: best_peer(bottleneck_time(stat, x), numbagg_time(stat, x, K, y)) for stat in stats}
        print("%d items x %d dates (float32), window %d: ks ms cached and first call; pr: the faster "
              "peer on items x dates; copy: np.copyto of the float32 column %.1f ms" % (N_ITEMS, N_DATES, K, t_copy * 1e3))
        print("%-7s %-11s %4s %9s %9s %7s %7s | %9s %7s" % ("stat", "layout", "jobs", "cached", "pr", "ks/pr", "ks/cp",
                                                          "1st", "1st/pr"))
        for layout in ("date-major", "item-major"):
            frame = df.sort(["item", "date"]).rechunk() if layout == "item-major" else df
            roll(frame, stats[0], ({}, {}))  # the process's first call at this size is no case's own
            for stat in stats:
                for jobs in (1, 8):
                    t, first = cached_and_first(frame, stat, jobs)
                    print("%-7s %-11s %4d %s %s %s %s | %s %s" % (
                        stat, layout, jobs, ms(t), ms(peers[stat]), ratio(t, peers[stat]), ratio(t, t_copy),
                        ms(first), ratio(first, peers[stat])))
    finally:
        N_ITEMS, N_DATES = saved


def bench_unbalanced(stats=("mean", "std", "zscore", "corr"), drop=0.1):
    """The usual panel with the share drop of its rows dropped at random (items of unequal
    dates), date-major and item-major, window K over the date, 1 and 8 threads, cached and
    the first call (its layout built afresh), against polars rolling_*_by().over() on the
    layout it runs faster on (zscore: its rolling_std_by) and np.copyto of the float32
    column."""
    df = make_panel(False)
    df = df.filter(pl.Series(np.random.default_rng(5).random(len(df)) >= drop))
    frames = {"date-major": df, "item-major": df.sort(["item", "date"]).rechunk()}
    col = df["n1"].to_numpy()
    dst = np.empty_like(col)
    t_copy = best_of(lambda: np.copyto(dst, col), repeat=5)
    peers = {stat: best_peer(*(polars_time(frame, stat) for frame in frames.values())) for stat in stats}
    print("%d of %d rows (%d%% dropped at random), window %d over the date: ks ms cached and first call; "
          "pl: polars rolling_*_by().over(), the faster layout; copy: np.copyto of the float32 column %.1f ms"
          % (len(df), N_ITEMS * N_DATES, round(drop * 100), K, t_copy * 1e3))
    print("%-7s %-11s %4s %9s %9s %7s %7s | %9s %7s" % ("stat", "layout", "jobs", "cached", "pl", "ks/pl", "ks/cp",
                                                      "1st", "1st/cp"))
    for layout, frame in frames.items():
        roll(frame, stats[0], ({}, {}))  # the process's first call at this size is no case's own
        for stat in stats:
            peer = peers[stat]
            for jobs in (1, 8):
                t, first = cached_and_first(frame, stat, jobs)
                print("%-7s %-11s %4d %s %s %s %s | %s %s" % (
                    stat, layout, jobs, ms(t), ms(peer), ratio(t, peer), ratio(t, t_copy), ms(first),
                    ratio(first, t_copy)))



def bench_small_groups(stats=("mean", "std", "median"), n=2_000_000, sizes=(1, 2, 16)):
    """n rows in groups of a few rows each (n / size groups), their rows scattered over the
    table at random or stored group after group, window K over a time of each row's own,
    1 and 8 threads, cached and the first call (its layout built afresh), against polars
    rolling_*_by().over() on the same frame (zscore: its rolling_std_by) and np.copyto of
    the float32 column. Target: a row of groups of one row within 2x of a row of groups
    of 16 rows, cached."""
    rng = np.random.default_rng(7)
    n1 = rng.standard_normal(n, dtype=np.float32)
    dst = np.empty_like(n1)
    t_copy = best_of(lambda: np.copyto(dst, n1), repeat=5)
    print("%d rows in groups of %s rows, window %d over each row's time: ks ms cached and first call; "
          "pl: polars rolling_*_by().over(); copy: np.copyto of the float32 column %.1f ms"
          % (n, ", ".join(map(str, sizes)), K, t_copy * 1e3))
    print("%-7s %5s %-9s %4s %9s %9s %7s %7s | %9s | target" % ("stat", "size", "rows", "jobs", "cached", "pl",
                                                                "ks/pl", "ks/cp", "1st"))
    cached = {}
    for size in sorted(sizes, reverse=True):  # groups of 16 first: the others are set beside them
        keys = np.repeat(np.arange(-(-n // size), dtype=np.int32), size)[:n]
        for layout in ("scattered", "stored"):
            item = rng.permutation(keys) if layout == "scattered" else keys
            frame = pl.DataFrame({"item": item, "date": np.arange(n, dtype=np.int32), "n1": n1})
            roll(frame, stats[0], ({}, {}))  # the process's first call at this size is no case's own
            for stat in stats:
                peer = polars_time(frame, stat)
                for jobs in (1, 8):
                    t, first = cached_and_first(frame, stat, jobs)
                    cached[stat, size, layout, jobs] = t
                    base = cached.get((stat, max(sizes), layout, jobs))
                    met = "" if size == max(sizes) else ("met" if t <= 2 * base else "MISSED")
                    print("%-7s %5d %-9s %4d %s %s %s %s | %s | %s" % (
                        stat, size, layout, jobs, ms(t), ms(peer), ratio(t, peer), ratio(t, t_copy), ms(first), met))


if __name__ == "__main__":
    if sys.argv[1:2] == ["huge"]:  # the case of one huge value in each item alone
        bench_huge(sys.argv[2:] or ("mean", "std", "zscore", "skew", "kurt", "corr"))
    elif sys.argv[1:2] == ["long"]:  # items longer than a tile alone
        for n_long in (250, 10):
            bench_long(sys.argv[2:] or ("mean", "std", "zscore", "corr"), n_long)
    elif sys.argv[1:2] == ["unbalanced"]:  # items of unequal dates alone
        bench_unbalanced(sys.argv[2:] or ("mean", "std", "zscore", "corr"))
    elif sys.argv[1:2] == ["small"]:  # groups of a few rows alone
        bench_small_groups(sys.argv[2:] or ("mean", "std", "median"))
    elif sys.argv[1:2] == ["ordinary"]:  # the usual moments alone, for a before/after table
        bench_ordinary(sys.argv[2:] or ("mean", "std", "zscore", "skew", "corr"))
    elif sys.argv[1:2] == ["item-major"]:  # the item-major table alone
        panel = make_panel(False)
        column = panel["n1"].to_numpy()
        copy_to = np.empty_like(column)
        bench_item_major(panel, sys.argv[2:] or list(ITEM_MAJOR_TARGET) + ["corr"],
                         best_of(lambda: np.copyto(copy_to, column), repeat=5))
    else:
        main(sys.argv[1:] or STATS + STATES, extras=not sys.argv[1:])
