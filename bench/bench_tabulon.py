"""Float32 matrix extraction of the container against polars' own conversion and the
memory floor, on 1 and on all threads.

Builds a table of 10,000,000 rows x 50 float32 columns (some NaN), then times, in
one run, ``Tabulon.ks_get_cols_numpy`` (C order), ``Tabulon.get_cols_numpy`` (the
per-column fill, Fortran order), polars' ``DataFrame.to_numpy()`` of the same columns
(over the rows of a mask: gather, then ``to_numpy``) and the memory floor: ``np.copyto``
of as many bytes as the result into memory already mapped, cut into one piece per
thread. Each thread count runs in a process of its own, since polars fixes the size of
its pool when it loads (POLARS_MAX_THREADS); the kernels get the same count
(``set_numba_n_jobs``, ``n_jobs``).

Peak memory is the largest resident-set size seen by a sampling thread during the
call, minus the size before it; the extra over the result itself is printed as well.
The allocator of polars keeps the pages of a freed result and reuses them, so its later
calls write into memory that is already mapped; the container keeps the block of its
last freed result for the same reason. The first call of each, into fresh memory, is
printed beside the best.

Usage: .venv/bin/python bench/bench_tabulon.py [rows] [cols] [--threads 1,8] [--repeat 5]
"""
import argparse
import gc
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_of  # noqa: E402

_PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


class PeakRSS:
    """Samples the resident-set size every millisecond while the block runs."""

    def __enter__(self):
        gc.collect()
        self.base = rss()
        self.peak = self.base
        self._stop = False
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def _watch(self):
        while not self._stop:
            self.peak = max(self.peak, rss())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()
        self.peak = max(self.peak, rss())
        self.delta = self.peak - self.base


def timed(fn, repeat):
    """Best time over ``repeat`` calls, the first call's time, the smallest peak and the
    last result."""
    best, peak, out, first = None, None, None, None
    for _ in range(repeat):
        out = None
        gc.collect()
        with PeakRSS() as mem:
            t0 = time.perf_counter()
            out = fn()
            dt = time.perf_counter() - t0
        first = dt if first is None else first
        best = dt if best is None else min(best, dt)
        peak = mem.delta if peak is None else min(peak, mem.delta)
    return best, first, peak, out


def copy_floor(nbytes, n_threads, repeat):
    """Best seconds of np.copyto of ``nbytes`` between two mapped buffers, one piece per
    thread (np.copyto lets go of the interpreter lock)."""
    import numpy as np

    n = nbytes // 4
    src = np.ones(n, dtype=np.float32)
    dst = np.zeros(n, dtype=np.float32)
    bounds = np.linspace(0, n, n_threads + 1).astype(np.int64)
    pieces = [(dst[a:b], src[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
    with ThreadPoolExecutor(n_threads) as ex:
        def run():
            if n_threads == 1:
                np.copyto(dst, src)
            else:
                list(ex.map(lambda p: np.copyto(*p), pieces))

        run()
        return best_of(run, repeat)


def child(n_rows, n_cols, n_threads, repeat):
    import numpy as np
    import polars as pl

    import kestrova as ks
    from kestrova.core.Tabulon import Tabulon

    ks.set_numba_n_jobs(n_threads)
    rng = np.random.default_rng(0)
    cols = ["c%02d" % j for j in range(n_cols)]
    columns = []
    for c in cols:
        x = rng.standard_normal(n_rows, dtype=np.float32)
        x[rng.integers(0, n_rows, n_rows // 100)] = np.nan
        columns.append(pl.Series(c, x))
    dm = Tabulon(pl.DataFrame(columns))
    del columns
    # Columns holding nulls cannot be lent by polars: they are converted one at a time.
    null_cols = ["n%02d" % j for j in range(10)]
    for j, c in enumerate(null_cols):
        dm.set_by_col(c, dm.df_dict["T0"][cols[j % n_cols]].scatter(rng.integers(0, n_rows, 1000), None))
    dm.set_mask(rng.random(n_rows) < 0.5, "half")
    frame = dm.df_dict["T0"]
    idx = dm.masker.idx_DICT["half"]
    print("[+] threads = {} (polars pool {}, kernel pool {}), rows = {:,}, cols = {}, result = {:,.0f} MiB".format(
        n_threads, pl.thread_pool_size(), ks.set_numba_n_jobs(n_threads), n_rows, n_cols,
        n_rows * n_cols * 4 / 2 ** 20))

    cases = [
        ("all rows", None, cols,
         lambda: frame.select(cols).to_numpy()),
        ("mask half", "half", cols,
         lambda: frame.select(cols)[idx].to_numpy()),
        ("10 columns with nulls", None, null_cols,
         lambda: frame.select(null_cols).to_numpy()),
    ]
    for label, mask_name, cols, peer in cases:
        t_pl, f_pl, m_pl, ref = timed(peer, repeat)
        t_ks, f_ks, m_ks, a = timed(lambda: dm.ks_get_cols_numpy(cols, mask_name=mask_name, n_jobs=n_threads),
                                    repeat)
        if not np.array_equal(a, ref, equal_nan=True) or not a.flags.c_contiguous:
            raise SystemExit("ks_get_cols_numpy disagrees with polars (%s)" % label)
        del a
        t_fill, f_fill, m_fill, a = timed(lambda: dm.get_cols_numpy(cols, mask_name=mask_name), repeat)
        if not np.array_equal(a, ref, equal_nan=True) or not a.flags.f_contiguous:
            raise SystemExit("get_cols_numpy disagrees with polars (%s)" % label)
        out_mb = ref.nbytes / 2 ** 20
        nbytes = ref.nbytes
        del a, ref
        t_floor = copy_floor(nbytes, n_threads, repeat)
        rows = n_rows if mask_name is None else len(idx)
        print("[{}] result {:,.0f} MiB".format(label, out_mb))
        for name, t, f, m in (("polars to_numpy", t_pl, f_pl, m_pl),
                              ("ks_get_cols_numpy", t_ks, f_ks, m_ks),
                              ("get_cols_numpy", t_fill, f_fill, m_fill)):
            print("    {:<18} best {:7.1f} ms (first {:7.1f} ms)  {:>12,.0f} rows/s  "
                  "peak +{:,.0f} MiB (result + {:,.0f})".format(
                      name, t * 1e3, f * 1e3, rows / t, m / 2 ** 20, m / 2 ** 20 - out_mb))
        print("    {:<18} best {:7.1f} ms".format("np.copyto floor", t_floor * 1e3))
        print("    polars / ks_get_cols_numpy = {:.2f}x, polars / get_cols_numpy = {:.2f}x; "
              "floor / ks_get_cols_numpy = {:.2f}, floor / get_cols_numpy = {:.2f}".format(
                  t_pl / t_ks, t_pl / t_fill, t_floor / t_ks, t_floor / t_fill))
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("rows", nargs="?", type=int, default=10_000_000)
    p.add_argument("cols", nargs="?", type=int, default=50)
    p.add_argument("--threads", default="1,%d" % min(8, os.cpu_count() or 8),
                   help="comma-separated thread counts, each run in a process of its own")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.rows, args.cols, args.child, args.repeat)
        return
    print("(a shared machine: other builds and tests run at the same time, so figures are noisy)")
    sys.stdout.flush()
    for n in (int(t) for t in args.threads.split(",")):
        env = dict(os.environ, POLARS_MAX_THREADS=str(n), OPENBLAS_NUM_THREADS="1")
        cmd = [sys.executable, os.path.abspath(__file__), str(args.rows), str(args.cols),
               "--repeat", str(args.repeat), "--child", str(n)]
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
