"""Float32 matrix extraction of the container against polars' own conversion.

Builds a table of 10,000,000 rows x 50 float32 columns (some NaN), then times, in
one run, ``Tabulon.ks_get_cols_numpy`` (all cores), ``Tabulon.get_cols_numpy`` (the
per-column fill) and polars' ``DataFrame.to_numpy()`` of the same columns, also over
the rows of a mask (polars: gather, then ``to_numpy``). Peak memory is the largest
resident-set size seen by a sampling thread during the call, minus the size before
it; the extra over the result itself is printed as well. The allocator of polars keeps
the pages of a freed result and reuses them, so its later calls write into memory
that is already mapped; the container keeps the block of its last freed result for
the same reason. The first call of each, into fresh memory, is printed beside the best.

Usage: .venv/bin/python bench/bench_tabulon.py [rows] [cols]
"""
import gc
import os
import sys
import threading
import time

import numpy as np
import polars as pl

from kestrova.core.Tabulon import Tabulon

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


def timed(fn, repeat=3):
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


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    n_cols = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    n_jobs = os.cpu_count() or 8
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
        dm.set_by_col(c, dm.df_dict["T0"][cols[j]].scatter(rng.integers(0, n_rows, 1000), None))
    dm.set_mask(rng.random(n_rows) < 0.5, "half")
    frame = dm.df_dict["T0"]
    idx = dm.masker.idx_DICT["half"]
    result_mb = n_rows * n_cols * 4 / 2 ** 20
    print("[+] rows = {:,}, cols = {}, result = {:,.0f} MiB, workers = {}".format(
        n_rows, n_cols, result_mb, n_jobs))
    print("    (a shared machine: other builds and tests run at the same time, so figures are noisy)")

    cases = [
        ("all rows", None, cols,
         lambda: frame.select(cols).to_numpy()),
        ("mask half", "half", cols,
         lambda: frame.select(cols)[idx].to_numpy()),
        ("10 columns with nulls", None, null_cols,
         lambda: frame.select(null_cols).to_numpy()),
    ]
    for label, mask_name, cols, peer in cases:
        t_pl, f_pl, m_pl, ref = timed(peer)
        t_ks, f_ks, m_ks, a = timed(lambda: dm.ks_get_cols_numpy(cols, mask_name=mask_name, n_jobs=n_jobs))
        if not np.array_equal(a, ref, equal_nan=True):
            raise SystemExit("ks_get_cols_numpy disagrees with polars (%s)" % label)
        del a
        t_fill, f_fill, m_fill, a = timed(lambda: dm.get_cols_numpy(cols, mask_name=mask_name), repeat=1)
        if not np.array_equal(a, ref, equal_nan=True):
            raise SystemExit("get_cols_numpy disagrees with polars (%s)" % label)
        out_mb = ref.nbytes / 2 ** 20
        del a, ref
        rows = n_rows if mask_name is None else len(idx)
        print("[{}] result {:,.0f} MiB".format(label, out_mb))
        for name, t, f, m in (("polars to_numpy", t_pl, f_pl, m_pl),
                              ("ks_get_cols_numpy", t_ks, f_ks, m_ks),
                              ("get_cols_numpy", t_fill, f_fill, m_fill)):
            print("    {:<18} best {:6.3f} s (first {:6.3f} s)  {:>12,.0f} rows/s  "
                  "peak +{:,.0f} MiB (result + {:,.0f})".format(
                      name, t, f, rows / t, m / 2 ** 20, m / 2 ** 20 - out_mb))
        print("    ratio polars / ks_get_cols_numpy = {:.2f}x, polars / get_cols_numpy = {:.2f}x".format(
            t_pl / t_ks, t_pl / t_fill))


if __name__ == "__main__":
    main()
