"""The headline benchmark and the components it leans on.

Headline: ``test_ks(shape=(1, 2000, 5000), times=1)`` (10,000,000 rows; with ``--full``
also ``shape=(1, 20000, 5000)``, 100,000,000 rows, about 10 GiB: run it under
``flock /tmp/kestrova-bigmem.lock``), with ``CONST.NUMBA_ALL`` False and True, each run in
a process of its own; with ``--whole`` also NUMBA_ALL False with the row blocks of the
plain operators switched off (every plain operator on the whole columns), the reference
for the blocks. Each prints t_mean (the mean seconds per definition, the figure
the benchmark reports itself), the wall time of the whole run (panel included), the
peak resident-set size, and the seconds spent per family of definitions.

Components (``--components``, or by default alongside the 10M headline), at 1 and 8
kernel threads, each ratio measured in one run against its peer:
- ``add(n1, n2)`` through ``fe_go`` against ``np.add(out=)`` into a warm buffer, and the
  store of a ready column alone;
- ``get_cols_numpy`` (column-major) and ``ks_get_cols_numpy`` (row-major) of 50 float32
  columns against polars ``to_numpy()`` and ``np.copyto`` of the same bytes (the floor);
- the overhead of ``fe_go`` per definition on a 1,000-row frame 4 and 1,000 columns wide.

Usage: .venv/bin/python bench/bench_headline.py [--full | --only-full] [--whole]
       [--components | --no-components]
"""
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_of  # noqa: E402

SHAPE_10M = (1, 2000, 5000)
SHAPE_100M = (1, 20000, 5000)
FAMILIES = ("roll", "merge_roll", "agg", "gp", "x", "merge", "OP_1", "Pairix", "OP_3", "OP_m", "other")


def family(name):
    """The group family by name, the elementwise family whose operator list holds the
    operator, else "other" (the old compiled unary operators among them)."""
    from kestrova.core.op import OP_1, OP_3, OP_m, Pairix

    head = name.split("(", 1)[0].strip()
    if head in FAMILIES:
        return head
    for cls in (OP_1, Pairix, OP_3, OP_m):
        if head in cls.op_list:
            return cls.__name__
    return "other"


_PAGE = os.sysconf("SC_PAGE_SIZE")


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


class _MemoryLog:
    """Samples the resident-set size every millisecond and books, per definition, the
    size before it and the peak during it, with the bytes the container then holds in
    frames and in cached groupings."""

    def __init__(self):
        import threading
        from kestrova.core.Tabulon import Tabulon

        self.peak = 0
        self.rows = []
        self.before_first = None
        threading.Thread(target=self._watch, daemon=True).start()
        original = Tabulon.fe_go
        log = self

        def fe_go(dm, name_list, *args, **kwargs):
            before = _rss()
            if log.before_first is None:
                log.before_first = (before, log._held(dm))
            log.peak = before
            original(dm, name_list, *args, **kwargs)
            log.rows.append((str(name_list[0]), before, log.peak, log._held(dm)))
        Tabulon.fe_go = fe_go

    def _watch(self):
        while True:
            self.peak = max(self.peak, _rss())
            time.sleep(0.001)

    @staticmethod
    def _held(dm):
        frames = sum(f.estimated_size() for f in dm.df_dict.values())
        cached = 0
        for table in dm.idxer.get_DICT():
            for v in table.values():
                for a in (v if isinstance(v, (tuple, list)) else getattr(v, "__slots__", ())):
                    a = getattr(v, a, None) if isinstance(a, str) else a
                    cached += a.nbytes if isinstance(a, np.ndarray) else 0
        return frames, cached

    def report(self):
        top = sorted(self.rows, key=lambda r: r[2], reverse=True)[:6]
        return {"before_first": self.before_first,
                "top": [(name, before, peak, held) for name, before, peak, held in top]}


def child(shape, numba_all, whole=False):
    """One headline run in this process; prints one JSON line."""
    import kestrova as ks
    from kestrova.core.op import _blocks
    from kestrova.util.const import CONST

    CONST.NUMBA_ALL = numba_all
    if whole:
        _blocks.MIN_ROWS = float("inf")
    memory = _MemoryLog()
    t0 = time.perf_counter()
    _, df_time, _ = ks.test_ks(shape=shape, times=1)
    wall = time.perf_counter() - t0
    by_family = {}
    for name, t in zip(df_time["name"], df_time["time"]):
        by_family[family(name)] = by_family.get(family(name), 0.0) + float(t)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    counts = {}
    for name in df_time["name"]:
        counts[family(name)] = counts.get(family(name), 0) + 1
    print("RESULT " + json.dumps({"t_mean": float(df_time["time"].mean()), "n": len(df_time),
                                  "wall": wall, "peak": peak, "families": by_family, "counts": counts,
                                  "memory": memory.report()}), flush=True)


def headline(shape, whole=False):
    rows = int(np.prod(shape))
    target = 0.171 if rows >= 10 ** 8 else 0.0171
    print("[+] test_ks shape = %s (%s rows), target t_mean < %.4f s" % (shape, format(rows, ","), target))
    print("    %-11s %9s %9s %10s   %s" % ("NUMBA_ALL", "t_mean s", "wall s", "peak GiB",
                                          "  ".join("%10s" % f for f in FAMILIES)))
    runs = [(False, False), (True, False)] + ([(False, True)] if whole else [])
    for numba_all, whole_columns in runs:
        label = "False/whole" if whole_columns else str(numba_all)
        cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(list(shape)), str(int(numba_all)),
               str(int(whole_columns))]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
        if proc.returncode != 0 or not lines:
            print("    %-11s failed (exit %d): %s" % (label, proc.returncode, proc.stderr.strip()[-400:]))
            continue
        r = json.loads(lines[-1][len("RESULT "):])
        fam = r["families"]
        print("    %-11s %9.4f %9.1f %10.2f   %s" % (
            label, r["t_mean"], r["wall"], r["peak"] / 2 ** 30,
            "  ".join("%10.2f" % fam.get(f, 0.0) for f in FAMILIES)))
        print("    %-11s %9s %9s %10s   %s" % ("", "", "", "count", "  ".join(
            "%10d" % r["counts"].get(f, 0) for f in FAMILIES)))
        mem = r["memory"]
        gib = 2.0 ** 30
        if mem["before_first"]:
            rss0, (frames0, cached0) = mem["before_first"]
            print("        before the first definition: RSS %.2f GiB, frames %.2f GiB" % (rss0 / gib, frames0 / gib))
        for name, before, peak, (frames, cached) in mem["top"][:4]:
            print("        peak %.2f GiB (before %.2f) in %-45s frames %.2f GiB, cached groupings %.2f GiB"
                  % (peak / gib, before / gib, name[:45], frames / gib, cached / gib))
    print("    (family columns: seconds summed over the definitions of each family)")


def _store_alone(frame, col):
    import polars as pl
    return frame.hstack([pl.Series("s", col)])


def component_add(n_threads, n=10_000_000):
    import polars as pl
    import kestrova as ks
    from kestrova.util.const import CONST

    ks.set_numba_n_jobs(n_threads)
    rng = np.random.default_rng(0)
    x0 = rng.standard_normal(n, dtype=np.float32)
    x1 = rng.standard_normal(n, dtype=np.float32)
    out = np.empty_like(x0)
    out[:] = 0
    dm = ks.Tabulon(pl.DataFrame({"n1": x0, "n2": x1}))
    frame = dm.df_dict["T0"]
    ready = x0 + x1
    rows = []
    for numba_all in (True, False):
        CONST.NUMBA_ALL = numba_all
        t_np = best_of(lambda: np.add(x0, x1, out=out), repeat=9)
        t_fe = best_of(lambda: dm.fe_go(["add(n1, n2)"], again=True, verbose=0), repeat=9)
        t_st = best_of(lambda: dm.set_by_col("stored", ready), repeat=9)
        t_np = min(t_np, best_of(lambda: np.add(x0, x1, out=out), repeat=9))
        rows.append((numba_all, t_fe, t_np, t_st))
    CONST.NUMBA_ALL = False
    for numba_all, t_fe, t_np, t_st in rows:
        print("    add(n1, n2) via fe_go, %d thread(s), NUMBA_ALL=%-5s: %6.2f ms | np.add(out=) %6.2f ms | "
              "store alone %5.2f ms | fe_go / np.add = %.2fx (target <= 1.2x)"
              % (n_threads, numba_all, t_fe * 1e3, t_np * 1e3, t_st * 1e3, t_fe / t_np))


def component_matrix(n_threads, n=10_000_000, k=50):
    import polars as pl
    import kestrova as ks

    ks.set_numba_n_jobs(n_threads)
    rng = np.random.default_rng(1)
    cols = ["c%02d" % j for j in range(k)]
    data = {}
    for c in cols:
        x = rng.standard_normal(n, dtype=np.float32)
        x[rng.integers(0, n, n // 100)] = np.nan
        data[c] = x
    dm = ks.Tabulon(pl.DataFrame(data))
    del data
    frame = dm.df_dict["T0"].select(cols)
    # the floor: every column copied once into one warm column buffer (single thread)
    floor = np.zeros(n, dtype=np.float32)
    src = [frame[c].to_numpy() for c in cols]

    def copy_floor():
        for j in range(k):
            np.copyto(floor, src[j])

    ref = frame.to_numpy()
    ok = (np.array_equal(dm.get_cols_numpy(cols), ref, equal_nan=True)
          and np.array_equal(dm.ks_get_cols_numpy(cols, n_jobs=n_threads), ref, equal_nan=True))
    del ref
    # interleaved, best of several rounds: the machine is shared
    t_pl = t_f = t_c = t_cp = float("inf")
    for _ in range(3):
        t_pl = min(t_pl, best_of(lambda: frame.to_numpy(), repeat=2))
        t_f = min(t_f, best_of(lambda: dm.get_cols_numpy(cols), repeat=2))
        t_c = min(t_c, best_of(lambda: dm.ks_get_cols_numpy(cols, n_jobs=n_threads), repeat=2))
        t_cp = min(t_cp, best_of(copy_floor, repeat=2))
    print("    %d float32 columns x %s rows, %d kernel thread(s)%s: polars to_numpy (its own %d threads) %6.1f ms | get_cols_numpy %6.1f ms "
          "(%.2fx) | ks_get_cols_numpy %6.1f ms (%.2fx) | np.copyto floor %6.1f ms"
          % (k, format(n, ","), n_threads, "" if ok else " [RESULTS DIFFER]", pl.thread_pool_size(), t_pl * 1e3,
             t_f * 1e3, t_pl / t_f,
             t_c * 1e3, t_pl / t_c, t_cp * 1e3))


def component_overhead(n_defs=1000, rows=1000):
    import polars as pl
    import kestrova as ks

    rng = np.random.default_rng(2)
    out = {}
    for width in (4, 1000):
        frame = pl.DataFrame({"n%d" % i: rng.standard_normal(rows, dtype=np.float32) for i in range(1, width + 1)})
        dm = ks.Tabulon(frame)
        defs = ["add(n1, n2)"] + ["linear_v(n1, 0.5, %d)" % i for i in range(n_defs)]
        t0 = time.perf_counter()
        dm.fe_go(defs, verbose=0)
        batch = (time.perf_counter() - t0) / len(defs)

        def one():
            dm.fe_go(["add(n1, n2)"], again=True, verbose=0)
        single = best_of(one, repeat=200)
        out[width] = (batch, single)
    for width, (batch, single) in out.items():
        print("    fe_go overhead, %d rows x %4d columns: %.3f ms per definition in a batch of %d, "
              "%.3f ms for one definition alone" % (rows, width, batch * 1e3, n_defs + 1, single * 1e3))
    print("    wide / narrow: batch %.2fx, alone %.2fx" % (out[1000][0] / out[4][0], out[1000][1] / out[4][1]))


def components():
    print("[+] components (kernel threads 1 and 8)")
    for n_threads in (1, 8):
        component_add(n_threads)
    for n_threads in (1, 8):
        component_matrix(n_threads)
    component_overhead()


def main(argv):
    if argv[:1] == ["--child"]:
        child(tuple(json.loads(argv[1])), bool(int(argv[2])), len(argv) > 3 and bool(int(argv[3])))
        return
    print("[ ] figures are noisy: other builds and benchmarks share this machine")
    if "--components" in argv:
        components()
        return
    whole = "--whole" in argv
    if "--only-full" not in argv:
        headline(SHAPE_10M, whole)
    if "--full" in argv or "--only-full" in argv:
        headline(SHAPE_100M, whole)
    if "--no-components" not in argv:
        components()


if __name__ == "__main__":
    main(sys.argv[1:])
