"""Rolling statistics and the rolling merge on a synthetic panel (2,000 time steps x
5,000 items, float32 values with 1% NaN): kestrova against polars (rolling_*_by over the
item) and a numpy/pandas reference of the same merge window. Prints seconds, the ratio
and rows/s. Run: .venv/bin/python bench/bench_rolling.py [n_steps n_items]"""
import sys
import time

import numpy as np
import pandas as pd
import polars as pl

from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def report(label, n_rows, t_ks, t_peer, peer):
    print("%-28s kestrova %8.4f s  %-14s %8.4f s  ratio %6.1fx  %6.0f M rows/s"
          % (label, t_ks, peer, t_peer, t_peer / t_ks, n_rows / t_ks / 1e6), flush=True)


def panel(n_steps, n_items, seed=0):
    rng = np.random.default_rng(seed)
    n = n_steps * n_items
    n1 = rng.standard_normal(n, dtype=np.float32)
    n1[rng.random(n) < 0.01] = np.nan
    return pl.DataFrame({
        "ti": np.repeat(np.arange(n_steps, dtype=np.int32), n_items),
        "ii": np.tile(np.arange(n_items, dtype=np.int32), n_steps),
        "n1": n1,
    })


def bench_roll(df, k=100):
    idx, p1p2 = {}, {}
    # polars sees NaN as a value; give it nulls so that both skip the same rows.
    df_pl = df.with_columns(pl.col("n1").fill_nan(None))
    for stat, expr in [("mean", pl.col("n1").rolling_mean_by("ti", "%di" % k)),
                       ("std", pl.col("n1").rolling_std_by("ti", "%di" % k))]:
        run_ks = lambda: Cohortix_master(df, ["ii"], ["n1"], "roll_" + stat, "ti", k, idx, p1p2,
                                         "T0.ii", {}, None)
        t_cold, _ = best_of(lambda: (idx.clear(), p1p2.clear(), run_ks())[-1], repeat=1)
        t_ks, got = best_of(run_ks)
        t_pl, want = best_of(lambda: df_pl.select(expr.over("ii")).to_series().to_numpy())
        ok = np.allclose(got, want, rtol=1e-3, atol=1e-4, equal_nan=True)
        report("roll(%s, ii, n1, ti, %d)" % (stat, k), df.height, t_ks, t_pl, "polars")
        print("    with the grouping built in the call: %.4f s; agrees with polars: %s" % (t_cold, ok))


def merge_reference(key_L, t_L, key_R, t_R, x_R, k):
    """Mean over (t - k, t] of the right rows of the same key, by cumulative sums over
    the right rows sorted by (key, time) and two searchsorted bounds per left row."""
    order = np.lexsort((t_R, key_R))
    ks, ts, xs = key_R[order], t_R[order].astype(np.float64), x_R[order].astype(np.float64)
    valid = ~np.isnan(xs)
    csum = np.r_[0.0, np.cumsum(np.where(valid, xs, 0.0))]
    ccnt = np.r_[0, np.cumsum(valid)]
    # Composite sort key: the time offset by the key so that one searchsorted finds both.
    span = float(ts.max() - ts.min() + 2 * k + 2)
    comp = ks * span + (ts - ts.min())
    q = key_L.astype(np.float64) * span + (t_L - ts.min())
    hi = np.searchsorted(comp, q, side="right")
    lo = np.searchsorted(comp, q - k, side="right")
    cnt = ccnt[hi] - ccnt[lo]
    with np.errstate(invalid="ignore", divide="ignore"):
        return (csum[hi] - csum[lo]) / cnt


def bench_merge_roll(df, k=100):
    # Right table: every other time step of the panel; left table: the whole panel.
    df_R = df.filter(pl.col("ti") % 2 == 0)
    idx, p1p2 = {}, {}
    run_ks = lambda: OP_merge_master(df, ["ii"], "ti", df_R, ["ii"], "ti", "n1", "merge_roll_mean", k,
                                     idx, p1p2, {}, "T0.ii", "T1.ii")
    t_ks, got = best_of(run_ks)
    args = (df["ii"].to_numpy(), df["ti"].to_numpy().astype(np.float64), df_R["ii"].to_numpy(),
            df_R["ti"].to_numpy(), df_R["n1"].to_numpy())
    t_np, want = best_of(lambda: merge_reference(*args, k))
    ok = np.allclose(got, want, rtol=1e-3, atol=1e-4, equal_nan=True)
    report("merge_roll(mean, ..., %d)" % k, df.height, t_ks, t_np, "numpy cumsum")
    print("    agrees with the reference: %s" % ok)


if __name__ == "__main__":
    n_steps, n_items = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (2000, 5000)
    df = panel(n_steps, n_items)
    print("[+] panel: %d rows (%d time steps x %d items)" % (df.height, n_steps, n_items), flush=True)
    bench_roll(df)
    bench_merge_roll(df)
