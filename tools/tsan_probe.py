"""Drives the thread pool, the column digest, the grouping build, the group
statistics and the integer group ids from several threads, for ThreadSanitizer
(`make tsan`). Uses numpy and the kernels only: polars does not run under the
sanitizer's runtime.

Modes: "single" (one caller), "threads" (three Python threads calling kernels at
once: one gets the pool, the others run inline), "resize" (the pool is resized
without pause while kernels run).
"""
import sys
import threading

import numpy as np

from kestrova import _kernels

rng = np.random.default_rng(0)
n = 600_000
cases = {
    "narrow_int": (rng.integers(0, 1000, n).astype(np.int64), None),
    "hash_int": (rng.integers(0, 2**62, n // 50)[rng.integers(0, n // 50, n)].astype(np.int64), None),
    "radix_int": (rng.permutation(n).astype(np.int64) * (2**40 + 7), None),
    "float_nan": (np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, 5000, n) * 0.5), None),
    "with_valid": (rng.integers(-5, 5, n).astype(np.int32), (rng.random(n) < 0.9).astype(np.uint8)),
}
t = rng.random(n)
# int times: within 2 bytes of the first, and over a range that takes 4-byte keys
t_near = rng.integers(0, 3000, n).astype(np.int32)
t_wide = rng.integers(0, 100_000, n).astype(np.int64)


def work(rounds):
    for _ in range(rounds):
        for name, (keys, valid) in cases.items():
            codes, order, offsets = _kernels.group_index(keys, valid)
            order2, offsets2 = _kernels.group_csr(codes, len(offsets) - 1)
            assert np.array_equal(order, order2) and np.array_equal(offsets, offsets2), name
            _kernels.time_order(order, offsets, t)
            _kernels.time_order(order, offsets, t_near, None, shared=True)
            _kernels.time_order(order, offsets, t_wide, valid, shared=True)
            _kernels.digest(keys)
            for stat in ("mean", "std", "median", "rank", "zscore", "skew", "count"):
                per_row = stat in ("rank", "zscore")
                _kernels.group_stat(stat, t, None, codes, order, offsets, None, per_row)
            _kernels.group_stat("corr", t, t[::-1].copy(), codes, order, offsets, None, False)
        a = rng.integers(0, 3000, n).astype(np.int64)
        b = rng.integers(0, 40, n).astype(np.int32)
        nulls = (rng.random(n) < 0.05)
        _kernels.int_key_group_ids([a, b], [None, nulls])


mode = sys.argv[1] if len(sys.argv) > 1 else "single"
_kernels.set_n_jobs(8)
if mode == "single":
    work(2)
elif mode == "threads":
    # two Python threads running kernels at once (one gets the pool, the other runs inline)
    ths = [threading.Thread(target=work, args=(2,)) for _ in range(3)]
    for th in ths:
        th.start()
    for th in ths:
        th.join()
elif mode == "resize":
    stop = False

    def resizer():
        k = 0
        while not stop:
            _kernels.set_n_jobs(1 + k % 8)
            k += 1

    r = threading.Thread(target=resizer)
    r.start()
    try:
        work(3)
    finally:
        stop = True
        r.join()
print("done", mode)
