"""gp into a frame the user holds (groups placed by key) beside gp into a new frame (by row),
the grouping cached; and the dense export over Datetime("ns") ids.

Run: .venv/bin/python bench/bench_gp_frames.py
Figures are wall-clock and noisy on a shared machine."""
import os
import sys

import numpy as np
import polars as pl

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_of  # noqa: E402

import kestrova as ks  # noqa: E402
from kestrova.util import npy  # noqa: E402

rng = np.random.default_rng(0)
n, groups = 5_000_000, 200_000
dm = ks.Tabulon(pl.DataFrame({"ii": rng.integers(0, groups, n).astype(np.int32),
                              "v": rng.normal(size=n).astype(np.float32)}))
dm.fe_go(["agg(mean, ii, v)"], verbose=0)  # the grouping cached: the placement alone differs
keys = np.arange(groups, dtype=np.int32)[::-1].copy()
dm.set_by_df(pl.DataFrame({"ii": keys, "name": keys.astype(np.float32)}), df_name="G")
for frame in ("NEW", "G"):
    definition = "gp(mean, ii, v, df_name=%s)" % frame
    t = best_of(lambda: dm.fe_go([definition], verbose=0, again=True), repeat=5)
    print("gp into %-3s (%s rows, %s groups): %.1f ms" % (frame, format(n, ",d"), format(groups, ",d"), t * 1e3))

days, ids = 2_000, 500
d = np.repeat(np.datetime64("2020-01-01T00:00:00", "ns") + np.arange(days).astype("timedelta64[D]"), ids)
dm2 = ks.Tabulon(pl.DataFrame({"d": pl.Series(d), "t": np.tile(np.arange(ids, dtype=np.int32), days),
                               "v": rng.normal(size=days * ids).astype(np.float32)}))
t = best_of(lambda: npy.to_mdnpy({"dm": dm2}, ["d", "t"], ["v"], []), repeat=3)
print("to_mdnpy over Datetime(ns) ids (%d x %d): %.1f ms" % (days, ids, t * 1e3))
