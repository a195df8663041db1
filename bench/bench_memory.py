"""What the last container gives back: 40 rolling columns of 2,000,000 rows built, the
container deleted, and the resident memory left above two starting points, each in a
process of its own: "cold" (the container module imported, no container run yet) and
"warm" (a first small container built and deleted, so the kernels' threads and the
libraries' first allocations are in place). Run: python bench/bench_memory.py"""
import gc
import os
import subprocess
import sys

MIB = 1 << 20


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(start):
    import numpy as np
    import polars as pl

    import kestrova as ks

    n = 2_000_000
    rng = np.random.default_rng(0)
    df = pl.DataFrame({"g": rng.integers(0, 2000, n).astype(np.int32), "t": np.arange(n, dtype=np.int32),
                       "r": rng.standard_normal(n).astype(np.float32)})
    ks.Tabulon  # the container module loaded
    if start == "warm":
        first = ks.Tabulon(df)
        first.fe_go(["roll(mean, g, r, t, 2)", "add(r, r)"], verbose=0)
        del first
        gc.collect()
    base = rss()
    dm = ks.Tabulon(df)
    dm.fe_go(["roll(mean, g, r, t, %d)" % k for k in range(2, 42)], verbose=0)
    built = rss()
    del dm
    print("%-5s growth %4.0f MiB, left after del dm: %5.1f MiB" % (start, (built - base) / MIB, (rss() - base) / MIB))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        measure(sys.argv[1])
    else:
        for start in ("cold", "warm") * 3:
            subprocess.run([sys.executable, __file__, start], check=True)
