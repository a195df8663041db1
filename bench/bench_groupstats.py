"""Group statistics, grouping build and group ids at 10M rows, on 1 and 8 threads,
side by side with the memory floor (np.copyto of the value column), np.bincount and
polars in the same run.

Run as ``.venv/bin/python bench/bench_groupstats.py [--rows N]``. Each row prints the
kestrova time on 1 and 8 kernel threads and every peer's time with the ratio
peer / kestrova (above 1: kestrova is faster). polars runs on its own thread pool
(all cores) in both columns. The machine is shared and noisy: best of several runs.
"""
import argparse
import math
import os
import sys
import time
import warnings

import numpy as np
import polars as pl

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_of  # noqa: E402

import kestrova as ks  # noqa: E402
from kestrova import _kernels  # noqa: E402
from kestrova.core.op._numba import Cohortix_master, get_grouping  # noqa: E402
from kestrova.core.op.cohortix import Cohortix  # noqa: E402

N_DATES = 2_000


def make_frame(n_rows, n_items=5_000, seed=0):
    rng = np.random.default_rng(seed)
    n_dates = max(1, n_rows // n_items)
    n = n_dates * n_items
    n1 = rng.standard_normal(n, dtype=np.float32)
    n1[rng.random(n) < 0.01] = np.nan
    n2 = (0.5 * n1 + rng.standard_normal(n, dtype=np.float32)).astype(np.float32)
    return pl.DataFrame({
        "di": np.repeat(np.arange(n_dates, dtype=np.int32), n_items),
        "ii": np.tile(np.arange(n_items, dtype=np.int32), n_dates),
        "k2000": rng.integers(0, 2_000, n, dtype=np.int32),
        "k1m": rng.integers(0, 1_000_000, n, dtype=np.int32),
        "n1": n1,
        "n2": n2,
    })


_CPU = {}


def on_threads(fn, repeat):
    """Best seconds of fn() with 1 and with 8 kernel threads. The process CPU seconds of
    the fastest calls are kept too: on a shared machine they show whether 8 threads do
    more work than one, or only wait for cores."""
    out, cpu = [], []
    for n_jobs in (1, 8):
        ks.set_numba_n_jobs(n_jobs)
        fn()
        best = (float("inf"), 0.0)
        for _ in range(repeat):
            c0, t0 = time.process_time(), time.perf_counter()
            fn()
            best = min(best, (time.perf_counter() - t0, time.process_time() - c0))
        out.append(best[0])
        cpu.append(best[1])
    ks.set_numba_n_jobs(-1)
    _CPU["last"] = cpu
    return out


def row(label, t1, t8, peers):
    c1, c8 = _CPU.get("last", (math.nan, math.nan))
    print("%-46s kestrova %8.1f / %7.1f ms (1 / 8 threads, %4.1fx; cpu %.0f / %.0f ms)"
          % (label, t1 * 1e3, t8 * 1e3, t1 / t8, c1 * 1e3, c8 * 1e3))
    for name, t in peers:
        print("    %-42s %8.1f ms   ratio %6.2f / %6.2f" % (name, t * 1e3, t / t1, t / t8))


def agg_mean(frame, key, caches):
    return Cohortix_master(frame, [key], ["n1"], "agg_mean", None, None, caches[0], caches[1],
                           "T0." + key, {}, None)


def bench_agg(df, key, label, repeat):
    frame = df.select(key, "n1")
    x = frame["n1"].to_numpy()
    caches = ({}, {})
    agg_mean(frame, key, caches)
    codes = caches[0]["T0." + key].codes
    n_groups = caches[0]["T0." + key].n_groups
    t1, t8 = on_threads(lambda: agg_mean(frame, key, caches), repeat)
    dst = np.empty_like(x)
    valid = ~np.isnan(x)
    w = np.where(valid, x, 0).astype(np.float64)
    peers = [
        ("np.copyto of the column", best_of(lambda: np.copyto(dst, x), repeat)),
        ("np.bincount(codes, weights)", best_of(lambda: np.bincount(codes, w, minlength=n_groups), repeat)),
        ("polars mean().over()", best_of(lambda: frame.select(pl.col("n1").mean().over(key)), repeat)),
    ]
    row(label, t1, t8, peers)


def bench_run_groups(df, repeat):
    """agg(mean) over a key whose groups are runs of rows in no key order (a digest of
    the date over a date-major panel, as x(di, ti) gives): the first call, which builds
    the grouping, and the cached one."""
    n_dates = int(df["di"].max()) + 1
    ids = np.random.default_rng(3).permutation(1 << 27)[:n_dates].astype(np.int32)
    frame = df.select(pl.Series("xdt", ids)[df["di"]].alias("xdt"), "n1")
    x = frame["n1"].to_numpy()
    dst = np.empty_like(x)
    f1, f8 = on_threads(lambda: Cohortix_master(frame, ["xdt"], ["n1"], "agg_mean", None, None, {}, {},
                                                "T0.xdt", {}, None), repeat)
    caches = ({}, {})
    agg_mean(frame, "xdt", caches)
    c1, c8 = on_threads(lambda: agg_mean(frame, "xdt", caches), repeat)
    peers = [
        ("np.copyto of the column", best_of(lambda: np.copyto(dst, x), repeat)),
        ("cached agg(mean), 1 thread", c1),
        ("cached agg(mean), 8 threads", c8),
        ("polars mean().over()", best_of(lambda: frame.select(pl.col("n1").mean().over("xdt")), repeat)),
        ("polars group_by().agg(mean)", best_of(lambda: frame.group_by("xdt").agg(pl.col("n1").mean()), repeat)),
    ]
    row("agg(mean, digest of date, n1) first call, %d runs" % n_dates, f1, f8, peers)


def group_op(frame, key, op, cols, caches):
    return Cohortix_master(frame, [key], cols, op, None, None, caches[0], caches[1],
                           "T0." + key, {}, None)


def bincount_pair(codes, x, y, ok, n_groups, stat):
    """Per-group corr, cov or beta from float64 co-moments summed by np.bincount."""
    m = np.bincount(codes, ok, minlength=n_groups)
    sx, sy = np.bincount(codes, x, n_groups), np.bincount(codes, y, n_groups)
    sxy = np.bincount(codes, x * y, n_groups) - sx * sy / m
    if stat == "cov":
        return sxy / (m - 1)
    sxx = np.bincount(codes, x * x, n_groups) - sx * sx / m
    if stat == "beta":
        return sxy / sxx
    syy = np.bincount(codes, y * y, n_groups) - sy * sy / m
    return sxy / np.sqrt(sxx * syy)


def bench_pairs(df, key, repeat):
    """agg and gp of corr, cov and beta, and agg(rank), on groups of contiguous rows
    (one date of the panel each)."""
    frame = df.select(key, "n1", "n2")
    caches = ({}, {})
    group_op(frame, key, "agg_mean", ["n1"], caches)
    codes = caches[0]["T0." + key].codes
    n_groups = caches[0]["T0." + key].n_groups
    x, y = frame["n1"].to_numpy(), frame["n2"].to_numpy()
    ok = ~np.isnan(x) & ~np.isnan(y)
    x64, y64 = np.where(ok, x, 0).astype(np.float64), np.where(ok, y, 0).astype(np.float64)
    dst = np.empty_like(x)
    t_copy = best_of(lambda: np.copyto(dst, x), repeat)
    std1, std8 = on_threads(lambda: group_op(frame, key, "agg_std", ["n1"], caches), repeat)
    print("%-46s kestrova %8.1f / %7.1f ms; np.copyto %.1f ms" % ("agg(std) for scale", std1 * 1e3, std8 * 1e3, t_copy * 1e3))
    polar = {"corr": pl.corr, "cov": pl.cov}
    for stat in ("corr", "cov", "beta"):
        for family in ("agg", "gp"):
            t1, t8 = on_threads(lambda: group_op(frame, key, "%s_%s" % (family, stat), ["n1", "n2"], caches), repeat)
            if family == "agg":
                ref = lambda: bincount_pair(codes, x64, y64, ok, n_groups, stat)[codes]  # noqa: E731
            else:
                ref = lambda: bincount_pair(codes, x64, y64, ok, n_groups, stat)  # noqa: E731
            peers = [("np.copyto of the column", t_copy),
                     ("agg(std) of one column, same threads", None),
                     ("np.bincount co-moments (float64)", best_of(ref, repeat))]
            if stat in polar and family == "agg":
                expr = polar[stat]("n1", "n2").over(key)
                peers.append(("polars pl.%s(a, b).over(g)" % stat, best_of(lambda: frame.select(expr), repeat)))
            elif stat in polar:
                peers.append(("polars group_by().agg(pl.%s(a, b))" % stat,
                              best_of(lambda: frame.group_by(key).agg(polar[stat]("n1", "n2")), repeat)))
            row_with_std("%s(%s, %s, n1, n2), %d groups" % (family, stat, key, n_groups), t1, t8, peers, std1, std8)
    t1, t8 = on_threads(lambda: group_op(frame, key, "agg_rank", ["n1"], caches), repeat)
    peers = [("np.copyto of the column", t_copy),
             ("agg(std) of one column, same threads", None),
             ("np.lexsort((values, codes))", best_of(lambda: np.lexsort((x, codes)), repeat)),
             # every group here is one run of 5,000 rows: numpy sorts them as the rows of a matrix
             ("np.argsort of each group (rows of a matrix)", best_of(lambda: np.argsort(x.reshape(n_groups, -1), axis=1), repeat)),
             ("np.sort of each group, values alone", best_of(lambda: np.sort(x.reshape(n_groups, -1), axis=1), repeat)),
             ("polars rank().over()", best_of(lambda: frame.select(pl.col("n1").rank().over(key)), repeat))]
    row_with_std("agg(rank, %s, n1), %d groups" % (key, n_groups), t1, t8, peers, std1, std8)


def row_with_std(label, t1, t8, peers, std1, std8):
    """row() where the peer None stands for agg(std) on the same thread count."""
    row(label, t1, t8, [p for p in peers if p[1] is not None])
    print("    %-42s %8.1f / %5.1f ms ratio %6.2f / %6.2f" % ("agg(std), 1 / 8 threads", std1 * 1e3, std8 * 1e3, std1 / t1, std8 / t8))


def bench_moments(df, repeat):
    """agg and gp of mean, var, skew and kurt of a float32 and a float64 column, over
    groups streamed through per-block states (x(ii): 5,000 groups interleaved), walked
    one by one (di: 2,000 groups of contiguous rows) and streamed through partitions
    (k1m: 1M groups of ~10)."""
    for key in ("ii", "di", "k1m"):
        frame = df.select(key, "n1", pl.col("n1").cast(pl.Float64).alias("n1d"))
        caches = ({}, {})
        group_op(frame, key, "agg_mean", ["n1"], caches)
        for col in ("n1", "n1d"):
            for op in ("agg_mean", "agg_var", "agg_skew", "agg_kurt", "gp_var", "gp_skew", "gp_kurt"):
                t1, t8 = on_threads(lambda: group_op(frame, key, op, [col], caches), repeat)
                row("%s(%s, %s) cached" % (op, key, col), t1, t8, [])


def bench_grouping_build(df, repeat):
    frame = df.select("k2000")
    keys = frame["k2000"].to_numpy()
    t1, t8 = on_threads(lambda: get_grouping(frame, "k2000", "T0.k2000", {}, {}), repeat)
    dst = np.empty_like(keys)
    codes = keys - keys.min()
    cpu = _CPU["last"]
    cs1, cs8 = on_threads(lambda: _kernels.group_csr(codes, 2_000), repeat)
    _CPU["last"] = cpu
    peers = [
        ("np.copyto of the key column", best_of(lambda: np.copyto(dst, keys), repeat)),
        ("counting sort of the codes, 1 thread", cs1),
        ("counting sort of the codes, 8 threads", cs8),
        ("np.bincount(keys) (histogram alone)", best_of(lambda: np.bincount(keys), repeat)),
        ("np.argsort(kind='stable')", best_of(lambda: np.argsort(keys, kind="stable"), repeat)),
        ("polars arg_sort", best_of(lambda: frame["k2000"].arg_sort(), repeat)),
    ]
    row("grouping build, one int key, 2,000 groups", t1, t8, peers)


def bench_time_order(df, repeat, shuffled):
    """The cold path of a rolling definition: the grouping of the item key plus the
    rows' order by time within each item (the panel as built, or its rows shuffled)."""
    frame = df.select("ii", "di")
    if shuffled:
        frame = frame.sample(fraction=1.0, shuffle=True, seed=1)
    keys, t = frame["ii"].to_numpy(), frame["di"].to_numpy()
    codes, order, offsets = _kernels.group_index(keys)
    t1, t8 = on_threads(lambda: _kernels.time_order(order, offsets, t, None), repeat)
    cpu = _CPU["last"]
    b1, b8 = on_threads(lambda: _kernels.group_index(keys), repeat)
    cs1, cs8 = on_threads(lambda: _kernels.group_csr(codes, len(offsets) - 1), repeat)
    _CPU["last"] = cpu
    dst = np.empty(len(t), dtype=np.int64)
    peers = [
        ("np.copyto of the order as int64", best_of(lambda: np.copyto(dst, order), repeat)),
        ("counting sort of the codes, 1 thread", cs1),
        ("counting sort of the codes, 8 threads", cs8),
        ("polars arg_sort by (item, date)", best_of(lambda: frame.select(pl.arg_sort_by("ii", "di")), repeat)),
    ]
    row("time order in groups, %s panel" % ("shuffled" if shuffled else "sorted"), t1, t8, peers)
    print("    %-42s %8.1f / %7.1f ms (grouping + time order: %.1f / %.1f ms)"
          % ("grouping build of the item key", b1 * 1e3, b8 * 1e3, (b1 + t1) * 1e3, (b8 + t8) * 1e3))


def bench_ids(df, repeat):
    frame = df.select("di", "ii")
    n = frame.height
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        t1, t8 = on_threads(lambda: Cohortix.x(frame), repeat)
    import hashlib
    sample = frame.head(100_000).rows()
    t_hashlib = best_of(lambda: [int(hashlib.md5(str(r).encode()).hexdigest()[:7], 16) for r in sample], 1)
    peers = [
        ("hashlib MD5 of the tuple texts (from 100K)", t_hashlib * n / len(sample)),
        ("polars hash_rows", best_of(lambda: frame.hash_rows(), repeat)),
        ("polars unique", best_of(lambda: frame.unique(), repeat)),
    ]
    row("x(di, ii), %d distinct keys (MD5 ids)" % n, t1, t8, peers)


def bench_text_ids(df, repeat):
    """x(s, ii) on a text key and an int key, 1M distinct rows among all rows."""
    n = df.height
    rng = np.random.default_rng(2)
    labels = np.array(["item-%d" % i for i in range(1_000)])
    frame = pl.DataFrame({"s": labels[rng.integers(0, 1_000, n)], "ii": rng.integers(0, 1_000, n, dtype=np.int32)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        t1, t8 = on_threads(lambda: Cohortix.x(frame), repeat)
    import hashlib
    distinct = frame.unique()
    sample = distinct.head(100_000).rows()
    t_hashlib = best_of(lambda: [int(hashlib.md5(str(r).encode()).hexdigest()[:7], 16) for r in sample], 1)
    peers = [
        ("polars unique", best_of(lambda: frame.unique(), repeat)),
        ("hashlib MD5 of the %d distinct texts" % distinct.height, t_hashlib * distinct.height / len(sample)),
    ]
    row("x(s, ii), text + int key, %d distinct" % distinct.height, t1, t8, peers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default="agg,runs,pairs,moments,manygroups,rowgroups,build,timeorder,ids,textids")
    args = ap.parse_args()
    only = args.only.split(",")
    df = make_frame(args.rows)
    print("%d rows; polars on %d threads" % (df.height, pl.thread_pool_size()))
    if "agg" in only:
        bench_agg(df, "ii", "agg(mean, x(ii), n1) cached, 5,000 groups", args.repeat)
    if "runs" in only:
        bench_run_groups(df, args.repeat)
    if "pairs" in only:
        bench_pairs(df, "di", args.repeat)
    if "moments" in only:
        bench_moments(df, args.repeat)
    if "manygroups" in only:
        bench_agg(df, "k1m", "agg(mean, k1m, n1) cached, 1M groups of ~10", args.repeat)
    if "rowgroups" in only or "ids" in only:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            df = df.with_columns(pl.Series("x(di, ii)", Cohortix.x(df.select("di", "ii"))))
    if "rowgroups" in only:
        bench_agg(df, "x(di, ii)", "agg(mean, x(di, ii), n1) cached, 1 row/group", args.repeat)
    if "build" in only:
        bench_grouping_build(df, args.repeat)
    if "timeorder" in only:
        bench_time_order(df, args.repeat, False)
        bench_time_order(df, args.repeat, True)
    if "ids" in only:
        bench_ids(df, min(args.repeat, 3))
    if "textids" in only:
        bench_text_ids(df, min(args.repeat, 3))


if __name__ == "__main__":
    main()
