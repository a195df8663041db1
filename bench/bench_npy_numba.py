"""Gathers and scatters of kestrova.util.npy_numba against numpy fancy indexing and
assignment, on 10,000,000 rows x 20 float32 columns, with every core and with one.

Run: .venv/bin/python bench/bench_npy_numba.py [n_rows]
"""
import sys

import numpy as np

import kestrova as ks
from kestrova.util import npy_numba as nn
import _timing


def best_of(fn, repeat=5):
    return _timing.best_of(fn, repeat)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    k = 20
    rng = np.random.default_rng(0)
    data_c = rng.standard_normal((n, k), dtype=np.float32)
    data_f = np.asfortranarray(data_c)
    idx = rng.permutation(n).astype(np.uint32)  # every row once, in random order
    rows_half = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.uint32)
    col = rng.standard_normal(n)  # float64, as a polars column hands it over
    dst_c = np.empty_like(data_c)
    dst_f = np.empty_like(data_f)
    mat = np.empty((len(rows_half), k), dtype=np.float32, order="F")

    def np_set_np_get_ref():
        for c in range(k):
            mat[:, c] = col[rows_half]

    def np_set_np_get_ks():
        for c in range(k):
            nn.np_set_np_get(mat, np.arange(c, c + 1), col.reshape(-1, 1), rows_half)

    cases = [
        ("np_get  rows, C order", lambda: data_c[idx], lambda: nn.np_get(data_c, idx, axis=0)),
        ("np_get  rows, F order", lambda: data_f[idx], lambda: nn.np_get(data_f, idx, axis=0)),
        ("np_set  rows, C order", lambda: dst_c.__setitem__(idx, data_c), lambda: nn.np_set(dst_c, idx, data_c, axis=0)),
        ("np_set  cols, F order", lambda: dst_f.__setitem__((slice(None), np.arange(k)), data_f),
         lambda: nn.np_set(dst_f, np.arange(k), data_f, axis=-1)),
        ("np_set_np_get 20 cols", np_set_np_get_ref, np_set_np_get_ks),
    ]
    before = ks.util.util.get_numba_n_jobs()
    print("[+] %s rows x %d float32 columns; times are the best of 5 (shared machine: noisy)" % (format(n, ","), k))
    try:
        for n_jobs in (-1, 1):
            threads = ks.set_numba_n_jobs(n_jobs)
            print("[+] kernel threads = %d" % threads)
            for label, ref, mine in cases:
                t_np = best_of(ref)
                t_ks = best_of(mine)
                print("    %-24s numpy = %8.4f s  kestrova = %8.4f s  ratio = %5.2fx  (%s rows/s)"
                      % (label, t_np, t_ks, t_np / t_ks, format(int(n / t_ks), ",")))
    finally:
        ks.set_numba_n_jobs(before)


if __name__ == "__main__":
    main()
