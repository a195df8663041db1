"""Benchmarks of the group, rolling and merge operators against polars on a synthetic
panel (2,000 time steps x 5,000 items, float32 values with 1% NaN).

Run as ``.venv/bin/python bench/bench_cohortix.py``; each section prints its timings,
the ratio polars / kestrova (above 1: kestrova is faster) and rows/s. The machine is
shared and noisy: read the ratios, not the absolute times.
"""
import time

import numpy as np
import polars as pl

N_TIMES, N_ITEMS = 2_000, 5_000


def make_panel(n_times=N_TIMES, n_items=N_ITEMS, seed=0):
    rng = np.random.default_rng(seed)
    n = n_times * n_items
    n1 = rng.standard_normal(n, dtype=np.float32)
    n1[rng.random(n) < 0.01] = np.nan
    return pl.DataFrame({
        "time": np.repeat(np.arange(n_times, dtype=np.int32), n_items),
        "key": np.tile(np.arange(n_items, dtype=np.int32), n_times),
        "n1": n1,
    })


def best_of(fn, repeat=5):
    """(fastest seconds, last result) of ``repeat`` calls of fn()."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def report(label, t_ks, t_peer, n):
    print("  %-38s kestrova %8.1f ms  polars %8.1f ms  ratio %5.2fx  %6.0f Mrows/s"
          % (label, t_ks * 1e3, t_peer * 1e3, t_peer / t_ks, n / t_ks / 1e6))


def bench_grouping(df=None):
    """agg and gp+merge of a group mean through Cohortix_master against polars over()."""
    from kestrova.core.op._numba import Cohortix_master
    from kestrova.core.op.cohortix import Cohortix

    df = make_panel() if df is None else df
    n = df.height
    frame = df.select("key", "n1")
    print("[grouping] %d rows, %d groups" % (n, frame["key"].n_unique()))

    # polars' mean keeps NaN; the same work as ours (NaN skipped) first turns NaN to null.
    # The ratios are against the faster of the two.
    t_polars, _ = best_of(lambda: frame.select(pl.col("n1").mean().over("key")))
    t_skip, expected = best_of(lambda: frame.select(pl.col("n1").fill_nan(None).mean().over("key")))
    expected = expected.to_series().to_numpy()
    print("  polars mean().over(): %.1f ms; with NaN skipped: %.1f ms" % (t_polars * 1e3, t_skip * 1e3))
    t_polars = min(t_polars, t_skip)

    def agg(caches):
        return Cohortix_master(frame, ["key"], ["n1"], "agg_mean", None, None,
                               caches[0], caches[1], "T0.key", {}, None)

    t_first, out = best_of(lambda: agg(({}, {})))
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-6)
    report("agg mean, first call (grouping built)", t_first, t_polars, n)
    caches = ({}, {})
    agg(caches)
    t_cached, _ = best_of(lambda: agg(caches))
    report("agg mean, cached grouping", t_cached, t_polars, n)

    # gp into the group-key table, then the family's merge (a left join) back onto the rows
    def gp_merge(caches):
        a_keys = {}
        gp = Cohortix_master(frame, ["key"], ["n1"], "gp_mean", None, None,
                             caches[0], caches[1], "T0.key", a_keys, None)
        table = pl.DataFrame({"key": a_keys["T0.key"]["key"], "gp": gp})
        return Cohortix.merge(frame.select("key"), table, "key", "key", "gp")

    t_gp_first, out = best_of(lambda: gp_merge(({}, {})), repeat=3)
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-6)
    report("gp mean + merge, first call", t_gp_first, t_polars, n)
    gp_merge(caches)
    t_gp_cached, _ = best_of(lambda: gp_merge(caches))
    report("gp mean + merge, cached grouping", t_gp_cached, t_polars, n)
    t_gp_only, _ = best_of(lambda: Cohortix_master(frame, ["key"], ["n1"], "gp_mean", None, None,
                                                   caches[0], caches[1], "T0.key", {}, None))
    report("gp mean alone, cached grouping", t_gp_only, t_polars, n)

    grouping = caches[0]["T0.key"]
    print("  cached grouping: %.2f bytes per row (codes + order), %.3f with the offsets"
          % ((grouping.codes.nbytes + grouping.order.nbytes) / n, grouping.nbytes / n))


def bench_rolling(df=None, k=100):
    """roll(mean|std, key, n1, time, k) through Cohortix_master against polars
    rolling_*_by over the key (NaN turned to null for polars, which keeps NaN)."""
    from kestrova.core.op._numba import Cohortix_master
    from kestrova.core.op.cohortix import Cohortix

    df = make_panel() if df is None else df
    n = df.height
    frame = df.select("key", "n1", "time")
    frame_pl = frame.with_columns(pl.col("n1").fill_nan(None))
    print("[rolling] %d rows, window %d" % (n, k))
    for stat in ("mean", "std"):
        expr = getattr(pl.col("n1"), "rolling_%s_by" % stat)("time", window_size="%di" % k).over("key")
        t_polars, expected = best_of(lambda: frame_pl.select(expr).to_series().to_numpy(), repeat=3)

        def roll(caches):
            return Cohortix_master(frame, ["key"], ["n1"], "roll_" + stat, "time", k,
                                   caches[0], caches[1], "T0.key", {}, None)

        t_first, out = best_of(lambda: roll(({}, {})), repeat=3)
        np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-5)
        report("roll %s, first call (grouping built)" % stat, t_first, t_polars, n)
        caches = ({}, {})
        roll(caches)
        t_cached, _ = best_of(lambda: roll(caches))
        report("roll %s, cached grouping" % stat, t_cached, t_polars, n)


def merge_window_mean(key_L, t_L, key_R, t_R, x_R, k):
    """numpy reference of merge_roll(mean): per left row, the mean of the right rows of
    its key with time in (t - k, t], from cumulative sums over the right rows sorted by
    (key, time) and two searchsorted bounds on a combined (key, time) coordinate."""
    order = np.lexsort((t_R, key_R))
    keys, times, xs = key_R[order], t_R[order].astype(np.float64), x_R[order].astype(np.float64)
    valid = ~np.isnan(xs)
    csum = np.r_[0.0, np.cumsum(np.where(valid, xs, 0.0))]
    ccnt = np.r_[0, np.cumsum(valid)]
    span = float(times.max() - times.min() + 2 * k + 2)
    coord = keys * span + (times - times.min())
    query = key_L.astype(np.float64) * span + (t_L - times.min())
    hi = np.searchsorted(coord, query, side="right")
    lo = np.searchsorted(coord, query - k, side="right")
    with np.errstate(invalid="ignore", divide="ignore"):
        return (csum[hi] - csum[lo]) / (ccnt[hi] - ccnt[lo])


def bench_merge_roll(df=None, k=100):
    """merge_roll(mean, ...) of the panel's rows over a right table of every other time
    step, against the numpy reference of the same window."""
    from kestrova.core.op._numba_merge_roll import OP_merge_master

    df = make_panel() if df is None else df
    n = df.height
    left = df.select("key", "time")
    right = df.filter(pl.col("time") % 2 == 0).select("key", "time", "n1")
    print("[merge_roll] %d left rows, %d right rows, window %d" % (n, right.height, k))
    args = (left["key"].to_numpy(), left["time"].to_numpy().astype(np.float64),
            right["key"].to_numpy(), right["time"].to_numpy(), right["n1"].to_numpy())
    t_numpy, expected = best_of(lambda: merge_window_mean(*args, k), repeat=3)

    def merge_roll(caches):
        return OP_merge_master(left, ["key"], "time", right, ["key"], "time", "n1", "merge_roll_mean",
                               k, caches[0], caches[1], {}, "T0.key", "T1.key")

    t_first, out = best_of(lambda: merge_roll(({}, {})), repeat=3)
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-5)
    print("  %-38s kestrova %8.1f ms  numpy  %8.1f ms  ratio %5.2fx  %6.0f Mrows/s"
          % ("merge_roll mean, first call", t_first * 1e3, t_numpy * 1e3, t_numpy / t_first, n / t_first / 1e6))
    caches = ({}, {})
    merge_roll(caches)
    t_cached, _ = best_of(lambda: merge_roll(caches))
    print("  %-38s kestrova %8.1f ms  numpy  %8.1f ms  ratio %5.2fx  %6.0f Mrows/s"
          % ("merge_roll mean, cached groupings", t_cached * 1e3, t_numpy * 1e3, t_numpy / t_cached, n / t_cached / 1e6))



def polars_group_ids(df_keys):
    """Group ids written on polars: distinct rows, hashlib MD5 of each row's tuple text
    through map_rows, left join back in row order."""
    import hashlib

    keys = df_keys.columns
    df_gp = df_keys.unique(subset=keys)
    ids = df_gp.map_rows(lambda row: int(hashlib.md5(str(row).encode("utf-8")).hexdigest()[:7], 16),
                         return_dtype=pl.Int64).to_series(0)
    df_gp = df_gp.with_columns(ids.alias("__temp__"))
    out = df_keys.join(df_gp, on=keys, how="left", maintain_order="left", nulls_equal=True)
    return out["__temp__"].to_numpy().astype(np.int32)


def bench_group_ids(df=None):
    """x(time, key) on the panel (every row its own key) and x(c1, c2) with 5,000
    distinct keys, against polars_group_ids (run once: it hashes in the interpreter)."""
    import warnings

    from kestrova.core.op.cohortix import Cohortix

    df = make_panel() if df is None else df
    n = df.height
    rng = np.random.default_rng(1)
    cases = [
        ("x(time, key), every row distinct", df.select("time", "key")),
        ("x(c1, c2), 5,000 distinct keys", pl.DataFrame({"c1": rng.integers(0, 100, n, dtype=np.int32),
                                                         "c2": rng.integers(0, 50, n, dtype=np.int32)})),
    ]
    print("[group ids] %d rows" % n)
    for label, keys in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # ids shared by two keys are expected here
            t_ks, ids = best_of(lambda: Cohortix.x(keys), repeat=3)
        t_peer, ref = best_of(lambda: polars_group_ids(keys), repeat=1)
        report(label, t_ks, t_peer, n)
        # The reference leaves keys that share an id merged: only their rows may differ.
        print("    rows with the reference's id: %.5f" % np.mean(ids == ref))


def key_type_frames(n, seed=2):
    """One key column of n rows per key type, in random row order: distinct integers,
    texts and datetimes, and dates drawn from the whole range of the interpreter's dates
    (about 3.4 million distinct days: there are no more)."""
    rng = np.random.default_rng(seed)
    perm = rng.permutation(n).astype(np.int64)
    days = rng.integers(-719_162, 2_932_897, n).astype(np.int32)
    return [
        ("integer", pl.DataFrame({"k": perm})),
        ("text", pl.DataFrame({"k": pl.Series(perm).cast(pl.String) + "_key"})),
        ("Date", pl.DataFrame({"k": pl.Series(days).cast(pl.Date)})),
        ("Datetime(us)", pl.DataFrame({"k": pl.Series(perm * 1_000_003).cast(pl.Datetime("us"))})),
    ]


def bench_key_types(n=10_000_000, threads=(1, 8)):
    """x() of one key column of each type against integer keys and against polars' own
    hash of the column (Series.hash), on 1 and 8 threads of the shared pool."""
    import warnings

    from kestrova import set_numba_n_jobs
    from kestrova.core.op.cohortix import Cohortix

    frames = key_type_frames(n)
    print("[group ids by key type] %d rows" % n)
    for n_jobs in threads:
        set_numba_n_jobs(n_jobs)
        t_int = None
        for label, keys in frames:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                t_ks, _ = best_of(lambda: Cohortix.x(keys), repeat=3)
            t_hash, _ = best_of(lambda: keys["k"].hash(), repeat=3)
            t_int = t_ks if t_int is None else t_int
            print("  %d thread(s) %-13s x() %8.1f ms  / integer keys %5.2fx  / polars hash %6.2fx"
                  % (n_jobs, label, t_ks * 1e3, t_ks / t_int, t_ks / t_hash))
    set_numba_n_jobs(-1)


if __name__ == "__main__":
    panel = make_panel()
    bench_grouping(panel)
    bench_rolling(panel)
    bench_merge_roll(panel)
    bench_group_ids(panel)
