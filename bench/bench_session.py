"""The headline's definitions built the way a user builds them.

Each run is a fresh process holding the headline's panel (``test_ks``), in one of three
manners:
- ``drop``: one ``fe_go`` per definition, its column dropped after it (the headline's own
  manner, where result blocks are recycled);
- ``keep``: one ``fe_go`` per definition, every column kept;
- ``batch``: one ``fe_go`` of all the definitions, every column kept.
Every record the generator evaluates (nested ones such as ``x(di, ii)`` included) is
timed and its minor page faults counted; the seconds and faults are summed per family.
The ``keep`` run then builds each roll and agg definition again (``again=True``: its
grouping cached, its old column's block free) to set each first call beside its cached
call. Each run prints its peak resident-set size beside the largest bytes its frames
held (the panel with every kept column).

``--keep-budget GIB`` bounds the kept columns where they would not fit in memory (100M
rows): ``keep`` keeps the columns of the definitions in order until they hold GIB, and
drops each later column once it is built; ``batch`` builds the definitions in
consecutive batches of as many columns as GIB holds, dropping each batch's columns
before the next. Every definition is still built and timed in every manner.

Targets: kept columns within 1.3x of dropped ones per family, the first call of each
roll/agg within 2x of its cached call, the peak RSS (keep, batch) within 1.5x of the
frames with the kept columns.

``--keys``: roll(mean), agg(mean) and gp(mean) keyed by an int32, an int64, a date and a
text column (tickers) of the same items, on the panel stored item by item: each call's
first call (a fresh container) and its cached call (``again=True``, best of three) at 1
and 8 threads, with bottleneck's move_mean over the items x dates view of the same
values. Targets: a cached call with any key within 1.1x of the int32 key's; roll(mean),
cached, 1 thread, at most bottleneck's time; the first roll with a text key within 3x of
the int32 key's. Run it with each interpreter in turn (``/work/main/.venv/bin/python``
for the code before) to set them side by side.

Usage: .venv/bin/python bench/bench_session.py [--dates N] [--threads 1,8] [--numba 0|1]
       [--manners drop,keep,batch] [--keep-budget GIB] [--keys]
  --dates 2000: 10M rows (default), about 11 GiB at the peak with every column kept (run
  it under ``flock /tmp/kestrova-bigmem.lock``); 20000: 100M rows, whose kept columns
  (about 100 GiB) fit only on a large machine: elsewhere ``--keep-budget 6`` (a 4.1 GiB
  panel, 6 GiB of kept columns and about 2.5 GiB of cached groupings and recycled blocks).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_headline import FAMILIES, family  # noqa: E402

MANNERS = ("drop", "keep", "batch")
N_ITEMS = 5000
_PAGE = os.sysconf("SC_PAGE_SIZE")


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


def _minflt():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def _panel(n_dates):
    """The headline's panel and its definitions, as ``test_ks`` makes and names them,
    with nothing built."""
    import kestrova as ks
    from kestrova.core.Tabulon import Tabulon

    fe_go, drop = Tabulon.fe_go, Tabulon.drop
    Tabulon.fe_go = Tabulon.drop = lambda *args, **kwargs: None
    try:
        stdout, sys.stdout = sys.stdout, open(os.devnull, "w")
        try:
            dm, _, names = ks.test_ks(shape=(1, n_dates, N_ITEMS), times=1)
        finally:
            sys.stdout.close()
            sys.stdout = stdout
    finally:
        Tabulon.fe_go, Tabulon.drop = fe_go, drop
    return dm, names


class _Records:
    """Times and minor faults of every record the generator evaluates."""

    def __init__(self, dm):
        self.rows = []
        original = dm.Evalon.fe_generator
        log = self

        def fe_generator(dm_, fe, keep_name=False):
            f0, t0 = _minflt(), time.perf_counter()
            original(dm_, fe, keep_name)
            log.rows.append((fe["name"], time.perf_counter() - t0, _minflt() - f0))
        dm.Evalon.fe_generator = staticmethod(fe_generator)


def _frame_bytes(dm):
    return sum(f.estimated_size() for f in dm.df_dict.values())


def child(n_dates, manner, n_threads, numba_all, keep_budget=None):
    import gc
    import warnings

    import kestrova as ks
    from kestrova.util.const import CONST

    warnings.simplefilter("ignore")
    CONST.NUMBA_ALL = numba_all
    ks.set_numba_n_jobs(n_threads)
    peak = [0]

    def watch():
        while True:
            peak[0] = max(peak[0], _rss())
            time.sleep(0.002)
    threading.Thread(target=watch, daemon=True).start()
    dm, names = _panel(n_dates)
    gc.collect()
    rss_panel = _rss()
    records = _Records(dm)
    frames_panel = frames_max = _frame_bytes(dm)
    kept = set()
    t0 = time.perf_counter()
    if manner == "batch":
        size = len(names)
        if keep_budget is not None:  # as many float32 columns as the budget holds
            size = max(1, int(keep_budget // (4 * n_dates * N_ITEMS)))
        for i in range(0, len(names), size):
            batch = names[i:i + size]
            dm.fe_go(batch, verbose=0)
            frames_max = max(frames_max, _frame_bytes(dm))
            if size < len(names):
                dm.drop(batch, verbose=False)
        kept.update(names[:size])
    else:
        for name in names:
            dm.fe_go([name], verbose=0)
            frames = _frame_bytes(dm)
            if manner == "keep" and (keep_budget is None or frames - frames_panel <= keep_budget):
                frames_max = max(frames_max, frames)
                kept.add(name)
                continue
            frames_max = max(frames_max, frames)
            dm.drop([name], verbose=False)
    wall = time.perf_counter() - t0
    first = list(records.rows)
    frames = frames_max
    peak_rss = max(peak[0], _rss())
    cached = []
    if manner == "keep":
        records.rows.clear()
        for name in names:
            if family(name) in ("roll", "agg"):
                dm.fe_go([name], again=True, verbose=0)
                if name not in kept:  # a column beyond the budget goes again
                    dm.drop([name], verbose=False)
                cached.extend(r for r in records.rows if r[0] == name)
                records.rows.clear()
    print("RESULT " + json.dumps({"first": first, "cached": cached, "wall": wall, "rss_panel": rss_panel,
                                  "peak": peak_rss, "frames": frames, "kept": len(kept)}), flush=True)


def run_child(n_dates, manner, n_threads, numba_all, keep_budget=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n_dates), manner, str(n_threads),
           str(int(numba_all)), str(keep_budget or 0)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
    if proc.returncode != 0 or not lines:
        print("    %s failed (exit %d): %s" % (manner, proc.returncode, proc.stderr.strip()[-600:]))
        return None
    return json.loads(lines[-1][len("RESULT "):])


def _by_family(rows):
    out = {}
    for name, t, faults in rows:
        f = family(name)
        s = out.setdefault(f, [0.0, 0, 0])
        s[0] += t
        s[1] += faults
        s[2] += 1
    return out


def report(n_dates, n_threads, numba_all, manners=MANNERS, keep_budget=None):
    n = n_dates * N_ITEMS
    print("[+] %s rows, %d kernel thread(s), NUMBA_ALL=%s%s, load average %.1f"
          % (format(n, ","), n_threads, bool(numba_all),
             "" if keep_budget is None else ", kept columns within %g GiB" % (keep_budget / 2.0 ** 30),
             os.getloadavg()[0]))
    runs = {m: run_child(n_dates, m, n_threads, numba_all, keep_budget) if m in manners else None
            for m in MANNERS}
    fams = {m: _by_family(r["first"]) for m, r in runs.items() if r}
    print("    %-10s %s" % ("family", "  ".join("%8s s %9s flt" % (m, "") for m in MANNERS))
          + "   keep/drop batch/drop")
    for f in FAMILIES:
        cells, t = [], {}
        for m in MANNERS:
            s = fams.get(m, {}).get(f)
            t[m] = s[0] if s else None
            cells.append("%10.3f %13s" % (s[0], format(s[1], ",")) if s else "%10s %13s" % ("-", "-"))
        ratio = ["%9.2fx" % (t[m] / t["drop"]) if t.get(m) and t.get("drop") else "%10s" % "-"
                 for m in ("keep", "batch")]
        print("    %-10s %s  %s" % (f, "  ".join(cells), " ".join(ratio)))
    gib = 2.0 ** 30
    for m in MANNERS:
        r = runs[m]
        if r:
            total = sum(t for _, t, _ in r["first"])
            kept = "" if m == "drop" or keep_budget is None else " (%d kept at once)" % r["kept"]
            print("    %-6s wall %7.2f s, records %7.2f s | RSS: panel %.2f GiB, peak %.2f GiB, frames at their "
                  "largest %.2f GiB%s: peak / frames = %.2fx%s"
                  % (m, r["wall"], total, r["rss_panel"] / gib, r["peak"] / gib, r["frames"] / gib, kept,
                     r["peak"] / r["frames"], "" if m == "drop" else " (target <= 1.5x)"))
    keep = runs.get("keep")
    if keep and keep["cached"]:
        first = {}
        for name, t, faults in keep["first"]:
            first.setdefault(name, (t, faults))
        worst = []
        for name, t, faults in keep["cached"]:
            if name in first:
                worst.append((first[name][0] / t, name, first[name][0], t, first[name][1], faults))
        worst.sort(reverse=True)
        ratios = [w[0] for w in worst]
        print("    first call / cached call of %d roll/agg definitions: median %.2fx, max %.2fx (target <= 2x)"
              % (len(ratios), float(np.median(ratios)), max(ratios)))
        for r, name, t1, t2, f1, f2 in worst[:4]:
            print("        %5.2fx %-50s first %7.3f s (%s flt), cached %7.3f s (%s flt)"
                  % (r, name[:50], t1, format(f1, ","), t2, format(f2, ",")))


KEY_CALLS = ("roll(mean, {key}, n1, di, 100)", "agg(mean, {key}, n1)", "gp(mean, {key}, n1)")
KEY_COLUMNS = ("k32", "k64", "kdate", "ktext")


def _key_panel(n_dates):
    """Item-major panel: the item as int32, int64, a date and a ticker, the date as int32
    and float32 values with 1% NaN."""
    import polars as pl

    rng = np.random.default_rng(0)
    item = np.repeat(np.arange(N_ITEMS, dtype=np.int32), n_dates)
    x = rng.standard_normal(n_dates * N_ITEMS).astype(np.float32)
    x[rng.random(len(x)) < 0.01] = np.nan
    tickers = pl.Series(["T%05d" % i for i in range(N_ITEMS)])
    return pl.DataFrame({
        "k32": item,
        "k64": item.astype(np.int64),
        "kdate": pl.Series(item).cast(pl.Date),
        "ktext": tickers.gather(item),
        "di": np.tile(np.arange(n_dates, dtype=np.int32), N_ITEMS),
        "n1": x,
    })


def keys_report(n_dates, threads):
    """First and cached calls by key type (see ``--keys``)."""
    import warnings

    import kestrova as ks
    from kestrova.core.Tabulon import Tabulon

    warnings.simplefilter("ignore")
    frame = _key_panel(n_dates)
    from _timing import best_of
    try:
        import bottleneck as bn
    except ImportError:
        bn = None
    items_dates = frame["n1"].to_numpy().reshape(N_ITEMS, n_dates)
    for n_threads in threads:
        ks.set_numba_n_jobs(n_threads)
        print("[+] %s rows by key type, %d thread(s), load average %.1f"
              % (format(len(frame), ","), n_threads, os.getloadavg()[0]))
        # the process's first roll pays for the pool's start and first pages: not timed
        Tabulon(frame).fe_go([KEY_CALLS[0].format(key="k64")], verbose=0)
        print("    %-34s %10s %10s %9s %9s" % ("call", "first ms", "cached ms", "first/32", "cached/32"))
        for call in KEY_CALLS:
            base = None
            for key in KEY_COLUMNS:
                text = call.format(key=key)
                dm = Tabulon(frame)
                t0 = time.perf_counter()
                dm.fe_go([text], verbose=0)
                first = time.perf_counter() - t0
                cached = best_of(lambda: dm.fe_go([text], verbose=0, again=True))
                base = base or (first, cached)
                print("    %-34s %10.1f %10.1f %8.2fx %8.2fx"
                      % (text, first * 1e3, cached * 1e3, first / base[0], cached / base[1]))
                if key == "k32" and call.startswith("roll") and n_threads == 1 and bn is not None:
                    t_bn = best_of(lambda: bn.move_mean(items_dates, 100, min_count=1, axis=1))
                    print("    %-34s %10s %10.1f %9s %8.2fx  (bottleneck / kestrova, target >= 1)"
                          % ("bottleneck move_mean", "", t_bn * 1e3, "", t_bn / cached))
                del dm


def main(argv):
    if argv[:1] == ["--child"]:
        budget = float(argv[5]) if len(argv) > 5 else 0.0
        child(int(argv[1]), argv[2], int(argv[3]), bool(int(argv[4])), budget or None)
        return
    p = argparse.ArgumentParser()
    p.add_argument("--dates", type=int, default=2000)
    p.add_argument("--threads", default="1,8")
    p.add_argument("--numba", type=int, default=0)
    p.add_argument("--manners", default=",".join(MANNERS), help="a part of drop,keep,batch")
    p.add_argument("--keep-budget", type=float, default=None,
                   help="GiB of kept columns at most (keep: the first columns that fit; batch: batches that fit)")
    p.add_argument("--keys", action="store_true", help="first and cached calls by key type")
    a = p.parse_args(argv)
    if a.keys:
        keys_report(a.dates, [int(x) for x in a.threads.split(",")])
        return
    if a.keep_budget is not None and a.keep_budget <= 0:
        p.error("--keep-budget: a positive number of GiB expected, got %s" % a.keep_budget)
    budget = None if a.keep_budget is None else a.keep_budget * 2.0 ** 30
    print("[ ] figures are noisy: other builds and benchmarks share this machine")
    for n_threads in [int(x) for x in a.threads.split(",")]:
        report(a.dates, n_threads, a.numba, a.manners.split(","), budget)


if __name__ == "__main__":
    main(sys.argv[1:])
