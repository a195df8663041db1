"""KESTROVA_DISABLE_CPU_FEATURES, read once at import: cpu_features() shows the levels in
use, unknown names fail the import, and every kernel built for several instruction sets
(rolling lanes and grids, group statistics, key grouping, MD5 ids, the column digest,
the unary and pairwise vector loops) gives the same bits at every level."""
import json
import os
import subprocess
import sys

import pytest

# Runs in a fresh interpreter: digests of representative results on random data with NaN.
PROBE = r'''
import hashlib, json
import numpy as np
import polars as pl
import kestrova as ks
from kestrova import _kernels

def h(a):
    a = np.ascontiguousarray(a)
    return hashlib.sha256(a.tobytes() + str(a.dtype).encode()).hexdigest()[:16]

out = {"features": _kernels.cpu_features()}
rng = np.random.default_rng(5)
n_dates, n_items = 150, 300  # wide enough for 8-lane steps and grid batches
date = np.repeat(np.arange(n_dates, dtype=np.int32), n_items)
item = np.tile(np.arange(n_items, dtype=np.int32), n_dates)
x = rng.normal(3, 2, date.size).astype(np.float32)
x[rng.random(x.size) < .05] = np.nan
x[item == 7] *= np.where(date[item == 7] < 70, 1e7, 1e-4).astype(np.float32)  # recounts
y = (0.5 * x + rng.normal(0, 1, x.size)).astype(np.float32)
y[rng.random(y.size) < .05] = np.nan
defs = ["roll(%s, item, x, date, 20)" % s for s in
        ("mean", "sum", "std", "var", "zscore", "skew", "kurt", "count", "nonan", "min", "max", "median", "rank")]
defs += ["roll(%s, item, x, y, date, 20)" % s for s in ("corr", "cov", "beta")]
defs += ["agg(%s, item, x)" % s for s in ("mean", "std", "skew", "kurt", "median", "rank", "zscore")]
defs += ["agg(corr, date, x, y)", "x(item, date)", "x(date)"]
perm = rng.permutation(date.size)
for layout, rows in (("date_major", np.arange(date.size)), ("shuffled", perm)):
    dm = ks.Tabulon(pl.DataFrame({"item": item[rows], "date": date[rows], "x": x[rows], "y": y[rows]}))
    dm.fe_go(defs, verbose=0)
    for d in defs:
        out["%s %s" % (layout, d)] = h(dm.get_cols_numpy([d]))
# float64 values outside the sums' usual band: lanes stepping at scales of their own
z = rng.normal(0, 3, date.size)
z[rng.random(z.size) < .01] = 1e200
z[rng.random(z.size) < .05] *= 1e-250
z[rng.random(z.size) < .05] = np.nan
scaled = ["roll(%s, item, z, date, 20)" % s for s in ("mean", "std", "zscore", "skew", "kurt")]
scaled += ["roll(corr, item, z, y, date, 20)"]
for layout, rows in (("date_major", np.arange(date.size)), ("item_major", np.lexsort((date, item)))):
    dm = ks.Tabulon(pl.DataFrame({"item": item[rows], "date": date[rows], "z": z[rows], "y": y[rows].astype(np.float64)}),
                    dtype="float64")
    dm.fe_go(scaled, verbose=0)
    for d in scaled:
        out["%s float64 %s" % (layout, d)] = h(dm.get_cols_numpy([d]))
# 40 long groups stored item by item: read one pass per group, as lanes
long_item = np.repeat(np.arange(40, dtype=np.int32), 600)
long_date = np.tile(np.arange(600, dtype=np.int32), 40)
zl = rng.normal(0, 3, long_item.size)
zl[rng.random(zl.size) < .005] = 1e200
zl[rng.random(zl.size) < .05] *= 1e-250
dm = ks.Tabulon(pl.DataFrame({"item": long_item, "date": long_date, "z": zl}), dtype="float64")
dm.fe_go(scaled[:3], verbose=0)
for d in scaled[:3]:
    out["long float64 %s" % d] = h(dm.get_cols_numpy([d]))
ints = rng.integers(-40, 3000, 200_000).astype(np.int64)
out["int_key_group_ids"] = h(np.concatenate([np.asarray(a).ravel() for a in
                                             _kernels.int_key_group_ids([ints, ints[::-1].copy()], [None, None])]))
texts = ["(%d, 'k%d')" % (i, i * 7) for i in range(999)]
for lanes in (4, 8, 16):
    got = _kernels._md5_prefix28_lanes(texts, lanes)
    out["md5 lanes %d" % lanes] = None if got is None else h(np.asarray(got))
out["digest"] = _kernels.digest(rng.integers(0, 255, 3 << 20).astype(np.uint8))
v = rng.normal(0, 30, 100_003).astype(np.float32)
v[::17] = np.nan
for name in ("sin", "cos", "log_abs"):
    out["unary " + name] = h(_kernels.unary_op(name, v, []))
w = rng.normal(0, 3, v.size).astype(np.float32)
for name in ("ddiv", "mod"):
    out["pairwise " + name] = h(_kernels.pairwise(name, v, w))
print(json.dumps(out))
'''


def run_probe(disabled, code=PROBE, n_jobs=None):
    env = dict(os.environ)
    env.pop("KESTROVA_DISABLE_CPU_FEATURES", None)
    if disabled is not None:
        env["KESTROVA_DISABLE_CPU_FEATURES"] = disabled
    if n_jobs is not None:
        code = "import kestrova as ks; ks.set_numba_n_jobs(%d)\n" % n_jobs + code
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)


def probe(disabled, n_jobs=None):
    r = run_probe(disabled, n_jobs=n_jobs)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def full():
    return probe(None)


@pytest.mark.parametrize("disabled, kept", [
    ("AVX512F", ["AVX2"]),
    ("avx2", []),
    ("AVX512_SKX", ["AVX2", "AVX512F"]),
    (" AVX512BW , ", ["AVX2", "AVX512F"]),
])
def test_levels_off_give_the_same_bits(full, disabled, kept):
    got = probe(disabled, n_jobs=3)
    assert got["features"] == [f for f in full["features"] if f in kept]
    # A width that is off is not run where a test asks for it.
    for lanes, level in ((8, "AVX2"), (16, "AVX512F")):
        assert (got["md5 lanes %d" % lanes] is None) == (level not in got["features"])
    differ = sorted(k for k in full if k != "features" and got[k] is not None and got[k] != full[k])
    assert not differ, differ
    assert got["md5 lanes 4"] == full["md5 lanes 4"]
    assert all(full[k] in (got["md5 lanes 4"], None) for k in ("md5 lanes 8", "md5 lanes 16"))


def test_the_processor_levels_are_used_by_default(full):
    levels = ["AVX2", "AVX512F", "AVX512_SKX"]
    assert full["features"] == levels[:len(full["features"])]
    assert probe("")["features"] == full["features"]


@pytest.mark.parametrize("disabled, message", [
    ("AVX521F", "unknown CPU feature 'AVX521F' (known: AVX2, AVX512F"),
    ("AVX2,NEON", "unknown CPU feature 'NEON'"),
    ("SSE2", "SSE2 is part of the baseline"),
])
def test_unknown_names_fail_the_import(disabled, message):
    r = run_probe(disabled, code="from kestrova import _kernels")
    assert r.returncode != 0
    assert "ImportError" in r.stderr and "KESTROVA_DISABLE_CPU_FEATURES" in r.stderr
    assert message in r.stderr
