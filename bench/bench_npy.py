"""Array files against numpy on a file in the page cache, on 1 and on 8 threads: the
whole-file load, a random 1% flat-row gather, the parallel writer, and the dense export
of a table.

Run as ``flock /tmp/kestrova-bigmem.lock .venv/bin/python bench/bench_npy.py
[--gib 2] [--rows 10000000] [--dir /tmp] [--threads 1 8]`` (a 2 GiB file needs about
8 GiB of memory: the file in the page cache, the loaded copies and the written file).
Each figure is the best of a few runs; other work on the machine makes them noisy. The
ratio is the peer's time over kestrova's (above 1: kestrova is faster); the floor is
``np.copyto`` of the same bytes from memory into a fresh array."""
import argparse
import os
import shutil
import sys
import tempfile

import numpy as np
import polars as pl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_of  # noqa: E402

import kestrova as ks  # noqa: E402
from kestrova.util import npy  # noqa: E402

N_COLS = 64


def report(name, t_ks, t_peer, peer, target=None):
    mark = ""
    if target is not None:
        mark = "  target %.1fx %s" % (target, "met" if t_peer / t_ks >= target else "MISSED")
    print("%-42s ks %8.4f s  %-24s %8.4f s  ratio %6.2fx%s" % (name, t_ks, peer, t_peer, t_peer / t_ks, mark))
    sys.stdout.flush()


def interleaved(fns, repeat):
    """Best time of each function, the functions called in turn ``repeat`` times."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], best_of(fn, 1))
    return best


def bench_gathers(path, idx, nt, what, repeat):
    """The three flat-row gathers of the module against a fresh memmap, on ``nt`` threads.
    Short calls: peer and kestrova alternate, so drift of the machine hits both."""
    t_mm, t_one, t_ksi, t_multi = interleaved([
        lambda: np.load(path, mmap_mode="r")[idx],
        lambda: npy.load_npy_idx(path, idx),
        lambda: npy.ks_load_npy_idx(path, idx, n_jobs=nt),
        lambda: npy.ks_load_npy_idx_multi([path], idx, n_jobs=nt)], repeat)
    target = 1.5 if nt == 1 else 3.0
    for name, t in (("load_npy_idx", t_one), ("ks_load_npy_idx", t_ksi), ("ks_load_npy_idx_multi", t_multi)):
        report("%s, %s" % (name, what), t, t_mm, "fresh memmap [idx]", target)


def make_file(path, gib):
    n_rows = int(gib * (1 << 30)) // (N_COLS * 4)
    block = np.random.default_rng(0).standard_normal((1 << 16, N_COLS)).astype(np.float32)
    npy.NPYMaster.allocate(path, (n_rows, N_COLS), np.float32)
    m = npy.NPYMaster(path)
    for p1 in range(0, n_rows, len(block)):
        p2 = min(n_rows, p1 + len(block))
        m.write(block[:p2 - p1], p1, p2)
    return n_rows


def bench_files(d, gib, threads):
    path = os.path.join(d, "load.npy")
    n_rows = make_file(path, gib)
    src = np.load(path)  # also brings the file into the page cache
    print("[+] file: %s rows x %d float32 = %.2f GiB" % (format(n_rows, ",d"), N_COLS, src.nbytes / (1 << 30)))
    idx = np.random.default_rng(1).integers(0, n_rows, n_rows // 100)
    ref = np.load(path, mmap_mode="r")[idx]
    assert np.array_equal(npy.load_npy_idx(path, idx), ref)
    out_ks, out_np = os.path.join(d, "ks_out.npy"), os.path.join(d, "np_out.npy")

    def floor():
        np.copyto(np.empty_like(src), src)

    def np_save():
        np.save(out_np, src)

    def ks_dump(nt):
        npy.ks_dump_npy(src, out_ks, n_jobs=nt)

    for nt in threads:
        ks.set_numba_n_jobs(nt)
        print("[+] threads = %d" % nt)
        t_floor = best_of(floor)
        t_np = best_of(lambda: np.load(path))
        t_ks = best_of(lambda: npy.ks_load_npy(path, n_jobs=nt, ktimes=4))
        report("ks_load_npy, whole file", t_ks, t_np, "np.load", 1.0 if nt == 1 else None)
        report("ks_load_npy, whole file", t_ks, t_floor, "np.copyto (floor)")
        bench_gathers(path, idx, nt, "1% random rows", 15)
        t_save = best_of(np_save)
        os.remove(out_np)
        t_dump = best_of(lambda: ks_dump(nt))
        os.remove(out_ks)
        report("ks_dump_npy, whole file", t_dump, t_save, "np.save", 1.5 if nt >= 8 else None)
        report("ks_dump_npy, whole file", t_dump, t_floor, "np.copyto (floor)")
    del src, ref
    os.remove(path)


def bench_sorted_gather(d, threads, n_sel=40_000):
    """A 1 GiB file and a short sorted index list: the call's fixed costs (the runner's
    hand-over, the mapping and its page tables) weigh most here."""
    path = os.path.join(d, "sorted.npy")
    n_rows = make_file(path, 1.0)
    np.load(path)  # into the page cache
    idx = np.sort(np.random.default_rng(2).choice(n_rows, n_sel, replace=False))
    print("[+] file: %s rows x %d float32 = 1 GiB, %s sorted rows" % (format(n_rows, ",d"), N_COLS, format(n_sel, ",d")))
    for nt in threads:
        ks.set_numba_n_jobs(nt)
        print("[+] threads = %d" % nt)
        bench_gathers(path, idx, nt, "%s sorted rows" % format(n_sel, ",d"), 25)
        t_pool, t_fresh = interleaved([
            lambda: ks.run_func(lambda p1, p2: None, [(0, 1)] * nt, n_jobs=nt),
            lambda: _fresh_threads(nt)], 50)
        report("run_func of %d empty pieces" % nt, t_pool, t_fresh, "threads started per call")
    os.remove(path)


def _fresh_threads(nt):
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=nt) as ex:
        for _ in range(nt):
            ex.submit(lambda: None)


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
    ks.set_numba_n_jobs(-1)
    t_ks = best_of(lambda: npy.to_mdnpy({"dm": dm}, ["d", "t"], cols, ["train"], id_list=id_list))
    t_np = best_of(reference)
    report("to_mdnpy (%s rows, 3 cols, 1 mask)" % format(len(cells), ",d"), t_ks, t_np, "searchsorted + assign")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=2.0)
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    args = ap.parse_args()
    free = shutil.disk_usage(args.dir).free / (1 << 30)
    gib = min(args.gib, max(0.1, free / 4))
    if gib < args.gib:
        print("[!] %.1f GiB free in %s: file shrunk to %.2f GiB" % (free, args.dir, gib))
    d = tempfile.mkdtemp(prefix="bench_npy_", dir=args.dir)
    try:
        bench_files(d, gib, args.threads)
        bench_sorted_gather(d, args.threads)
        if args.rows > 0:
            bench_export(args.rows)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
