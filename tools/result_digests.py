"""Digests of every group, rolling and merge result over the rolling oracle's table of
panels, for checking that a change leaves results bit-identical.

Each entry is one call (roll, merge_roll with and without shifts, agg, gp, and each roll
path forced) of one statistic on one panel (the oracle's layouts, time types and masks,
float32 and float64 values), at 1, 3 and 8 threads, on fresh caches and warm; its value
is the SHA-1 of the result's bytes (NaN bits included) with its dtype.

    python tools/result_digests.py --out base.json            # record
    python tools/result_digests.py --out new.json --against base.json

The panels come from the oracle module of the tree this script sits in, whatever
kestrova the interpreter imports, so two builds are compared on the same inputs.
Set KESTROVA_DISABLE_CPU_FEATURES to record a lower instruction set.
"""
import argparse
import hashlib
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import kestrova as ks  # noqa: E402
from kestrova import _kernels  # noqa: E402

import test_rolling_oracle as oracle  # noqa: E402

THREADS = (1, 3, 8)


def digest(a):
    a = np.ascontiguousarray(np.asarray(a))
    return "%s:%s" % (a.dtype.str, hashlib.sha1(a.tobytes()).hexdigest()[:16])


def record(out, key, call):
    """call(caches) at every thread count, fresh and warm; an error is recorded by its type."""
    try:
        for n_jobs in THREADS:
            ks.set_numba_n_jobs(n_jobs)
            caches = ({}, {})
            for warm in ("fresh", "warm"):
                try:
                    out["%s|t%d|%s" % (key, n_jobs, warm)] = digest(call(*caches))
                except Exception as e:  # the same failure must stay the same failure
                    out["%s|t%d|%s" % (key, n_jobs, warm)] = "error:" + type(e).__name__
    finally:
        ks.set_numba_n_jobs(-1)


def as_float64(p):
    q = oracle.Panel(p.g, p.t, p.t_num, p.x.astype(np.float64), p.y.astype(np.float64), p.mask, p.k,
                     p.shift_t, p.shift_k)
    return q


def panel_entries(out, p, what, windows_only=False):
    df = p.frame()
    name = "T0.g"
    PAIRS = oracle.PAIRS
    for stat in oracle._stats.names("roll"):
        cols = ["x", "y"] if stat in PAIRS else ["x"]
        record(out, "roll|%s|%s" % (stat, what),
               lambda a, b: oracle.Cohortix_master(df, ["g"], cols, "roll_" + stat, "t", p.k, a, b, name, {}, p.mask))
    if windows_only:
        return
    for stat in oracle._stats.names("merge_roll"):
        for shifted in (False, True):
            sh = (p.shift_t, p.shift_k) if shifted else (0, 0)
            record(out, "merge_roll|%s|%s|shift%d" % (stat, what, shifted),
                   lambda a, b: oracle.OP_merge_master(df, ["g"], "t", df, ["g"], "t", "x", "merge_roll_" + stat,
                                                       p.k, a, b, {}, name, name, *sh))
    for stat in oracle._stats.names("agg"):
        cols = ["x", "y"] if stat in PAIRS else ["x"]
        record(out, "agg|%s|%s" % (stat, what),
               lambda a, b: oracle.Cohortix_master(df, ["g"], cols, "agg_" + stat, None, None, a, b, name, {}, p.mask))
    for stat in oracle._stats.names("gp"):
        cols = ["x", "y"] if stat in PAIRS else ["x"]
        record(out, "gp|%s|%s" % (stat, what),
               lambda a, b: oracle.Cohortix_master(df, ["g"], cols, "gp_" + stat, None, None, a, b, name, {}, p.mask))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--against", help="a recorded file to compare with")
    ap.add_argument("--big", action="store_true", help="also the groups longer than a tile (slow)")
    args = ap.parse_args()
    t0 = time.time()
    out = {}
    cases = oracle.CASES + (oracle.BIG_CASES if args.big else [])
    for case in cases:
        what = oracle.case_id(case)
        p = oracle.make_panel(*case, seed=len(what))
        panel_entries(out, p, what)
        panel_entries(out, as_float64(p), what + "|f64")
    for entry in oracle.PATHS:
        if hasattr(entry, "marks"):  # a slow case behind pytest.param
            continue
        path, case = entry
        p = oracle.make_panel(*oracle.case_named(case), seed=len(case))
        _kernels.roll_force_path(path)
        try:
            panel_entries(out, p, "%s|forced-%s" % (case, path), windows_only=True)
        finally:
            _kernels.roll_force_path(None)
    with open(args.out, "w") as f:
        json.dump(out, f, indent=0, sort_keys=True)
    print("%d entries in %.0f s -> %s" % (len(out), time.time() - t0, args.out))
    if args.against:
        with open(args.against) as f:
            base = json.load(f)
        common = sorted(set(base) & set(out))
        differ = [k for k in common if base[k] != out[k]]
        print("%d common entries, %d differ; %d only in %s, %d only here"
              % (len(common), len(differ), len(set(base) - set(out)), args.against, len(set(out) - set(base))))
        groups = {}
        for k in differ:
            head = "|".join(k.split("|")[:2])
            groups[head] = groups.get(head, 0) + 1
        for head, n in sorted(groups.items()):
            print("  %-40s %d" % (head, n))
        return 1 if differ else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
