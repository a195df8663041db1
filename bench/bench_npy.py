"""Array files against numpy on files in the page cache: the parallel row-range load, the
flat-row gathers and the dense export of a table.

Run as ``.venv/bin/python bench/bench_npy.py [--gib 2] [--rows 10000000] [--dir /tmp]``.
The files are written once, read once to warm the page cache, and removed at the end.
Figures are the best of a few runs; other work on the machine makes them noisy."""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np
import polars as pl

import kestrova as ks
from kestrova.util import npy


def best(fn, repeat=3):
    ts = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        ts.append(time.perf_counter() - t)
        del out
    return min(ts)


def report(name, t_ks, t_peer, peer, rows):
    print("%-44s ks %8.3f s  %-22s %8.3f s  ratio %6.2fx  %12s rows/s"
          % (name, t_ks, peer, t_peer, t_peer / t_ks, format(rows / t_ks, ",.0f")))


def bench_load(d, gib):
    n_rows = int(gib * (1 << 30)) // (64 * 4)
    path = os.path.join(d, "load.npy")
    rng = np.random.default_rng(0)
    block = rng.standard_normal((1 << 16, 64)).astype(np.float32)
    npy.NPYMaster.allocate(path, (n_rows, 64), np.float32)
    m = npy.NPYMaster(path)
    for p1 in range(0, n_rows, len(block)):
        p2 = min(n_rows, p1 + len(block))
        m.write(block[:p2 - p1], p1, p2)
    np.load(path)  # into the page cache
    print("[+] file: %s rows x 64 float32 = %.2f GiB" % (format(n_rows, ",d"), n_rows * 256 / (1 << 30)))

    t_ks = best(lambda: npy.ks_load_npy(path, n_jobs=-1, ktimes=4))
    t_np = best(lambda: np.load(path))
    t_mm = best(lambda: np.array(np.load(path, mmap_mode="r")[:]))
    report("ks_load_npy (all cores)", t_ks, t_np, "np.load", n_rows)
    report("ks_load_npy (all cores)", t_ks, t_mm, "np.memmap slice", n_rows)

    for frac in (0.01, 0.10):
        idx = rng.integers(0, n_rows, int(n_rows * frac))
        ref = np.load(path, mmap_mode="r")[idx]
        assert np.array_equal(npy.load_npy_idx(path, idx), ref)
        assert np.array_equal(npy.ks_load_npy_idx_multi([path], idx, n_jobs=-1), ref)
        t_mm = best(lambda: np.load(path, mmap_mode="r")[idx])
        t_one = best(lambda: npy.load_npy_idx(path, idx))
        t_par = best(lambda: npy.ks_load_npy_idx_multi([path], idx, n_jobs=-1))
        t_ksi = best(lambda: npy.ks_load_npy_idx(path, idx, n_jobs=-1, ktimes=4))
        name = "%d%% flat rows, random order" % round(frac * 100)
        report("load_npy_idx " + name, t_one, t_mm, "memmap fancy index", len(idx))
        report("ks_load_npy_idx_multi " + name, t_par, t_mm, "memmap fancy index", len(idx))
        report("ks_load_npy_idx " + name, t_ksi, t_mm, "memmap fancy index", len(idx))
    os.remove(path)


def bench_export(n_rows):
    rng = np.random.default_rng(1)
    n_d = 1000
    n_t = n_rows // n_d
    cells = rng.permutation(n_d * n_t)
    d = (cells // n_t).astype(np.int32)
    t = (cells % n_t).astype(np.int32) * 3
    df = pl.DataFrame({"d": d, "t": t, "v1": rng.standard_normal(len(cells)),
                       "v2": rng.standard_normal(len(cells)).astype(np.float32),
                       "v3": rng.integers(0, 100, len(cells)).astype(np.int32)})
    dm = ks.Tabulon(df)
    dm.set_mask(rng.random(len(cells)) < 0.5, "train")
    id_list = [np.arange(n_d, dtype=np.int32), np.arange(n_t, dtype=np.int32) * 3]
    cols = ["v1", "v2", "v3"]

    def reference():
        t0 = dm.df_dict["T0"]
        i = np.searchsorted(id_list[0], t0["d"].to_numpy())
        j = np.searchsorted(id_list[1], t0["t"].to_numpy())
        out = np.full((n_d * n_t, len(cols)), np.nan, np.float32)
        out[i * n_t + j] = t0.select(cols).to_numpy().astype(np.float32)
        mask = np.full(n_d * n_t, np.nan, np.float32)
        mask[i * n_t + j] = dm.masker.mask_DICT["train"]
        return out.reshape(n_d, n_t, len(cols)), mask.reshape(n_d, n_t, 1)

    a_ref, m_ref = reference()
    a, m, _ = npy.to_mdnpy({"dm": dm}, ["d", "t"], cols, ["train"], id_list=id_list)
    assert np.array_equal(a, a_ref, equal_nan=True) and np.array_equal(m, m_ref, equal_nan=True)
    del a, m, a_ref, m_ref
    t_ks = best(lambda: npy.to_mdnpy({"dm": dm}, ["d", "t"], cols, ["train"], id_list=id_list))
    t_np = best(reference)
    report("to_mdnpy (%s rows, 3 columns, 1 mask)" % format(len(cells), ",d"), t_ks, t_np,
           "searchsorted + assign", len(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=2.0)
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    args = ap.parse_args()
    free = shutil.disk_usage(args.dir).free / (1 << 30)
    gib = min(args.gib, max(0.1, free / 4))
    if gib < args.gib:
        print("[!] %.1f GiB free in %s: file shrunk to %.2f GiB" % (free, args.dir, gib))
    print("[+] kernel threads = %d" % ks.set_numba_n_jobs(-1))
    d = tempfile.mkdtemp(prefix="bench_npy_", dir=args.dir)
    try:
        bench_load(d, gib)
        bench_export(args.rows)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
