"""Group ids `Cohortix.x` against the same work written on polars: distinct key rows,
hashlib MD5 of each row's tuple text through `map_rows`, left join back in row order.

Run: .venv/bin/python bench/bench_x.py
"""
import hashlib
import time
import warnings

import numpy as np
import polars as pl

from kestrova.core.op.cohortix import Cohortix


def polars_ids(df_keys):
    keys = df_keys.columns
    df_gp = df_keys.unique(subset=keys)
    ids = df_gp.map_rows(lambda row: int(hashlib.md5(str(row).encode("utf-8")).hexdigest()[:7], 16),
                         return_dtype=pl.Int64).to_series(0)
    df_gp = df_gp.with_columns(ids.alias("__temp__"))
    out = df_keys.join(df_gp, on=keys, how="left", maintain_order="left", nulls_equal=True)
    return out["__temp__"].to_numpy().astype(np.int32)


def best_of(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def measure(label, df):
    n = df.height
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # collisions are expected at this scale
        t_ks, ids = best_of(lambda: Cohortix.x(df), 3)
    t_pl, ref = best_of(lambda: polars_ids(df), 1)
    # The reference leaves colliding keys merged; they are the only rows allowed to differ.
    same = float(np.mean(ids == ref))
    print("%-34s rows=%d  kestrova %.3fs (%.1fM rows/s)  polars %.2fs (%.2fM rows/s)  ratio %.1fx  equal ids %.5f"
          % (label, n, t_ks, n / t_ks / 1e6, t_pl, n / t_pl / 1e6, t_pl / t_ks, same))


if __name__ == "__main__":
    n_time, n_items = 2_000, 5_000
    di = np.repeat(np.arange(n_time, dtype=np.int32), n_items)
    ii = np.tile(np.arange(n_items, dtype=np.int32), n_time)
    measure("x(di, ii) panel 2000 x 5000", pl.DataFrame({"di": di, "ii": ii}))
    rng = np.random.default_rng(0)
    repeated = pl.DataFrame({"c1": rng.integers(0, 100, di.size, dtype=np.int32),
                             "c2": rng.integers(0, 50, di.size, dtype=np.int32)})
    measure("x(c1, c2) 5,000 distinct keys", repeated)
