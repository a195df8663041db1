"""Feature generator benchmark: every one-column, three-operand and many-column operator
through ``fe_go`` on a large table, the plain family against its compiled twin, the twin
against the same expression in numpy (the plain operator called directly), and the
overhead of ``fe_go`` on a batch of cheap definitions over a small table.

Run: .venv/bin/python bench/bench_evalon.py [rows]   (default 10,000,000)
Figures are wall-clock and noisy on a shared machine; the ratios are what matter.
"""
import sys
import time

import numpy as np
import pandas as pd

import kestrova as ks
from kestrova.core.op.op_1 import OP_1
from kestrova.core.op.op_1_numba import OP_1_numba
from kestrova.core.op.op_3 import OP_3
from kestrova.core.op.op_3_numba import OP_3_numba
from kestrova.core.op.op_m import OP_m
from kestrova.core.op.op_m_numba import OP_m_numba
from kestrova.util.const import CONST
from _timing import best_of as _best

UNARY_ARGS = {"fillna_v": ", 0", "zscore_v": ", mean, std", "bin_v": ", 100", "clip_v": ", 0, 1",
              "linear_v": ", 0.5, 0.5", "power_v": ", 0.5"}
DIRECT_ARGS = {"fillna_v": (0.0,), "zscore_v": (np.float32(0.1), np.float32(1.2)),
               "bin_v": (100, np.float32(-4), np.float32(4)), "clip_v": (0, 1),
               "linear_v": (0.5, 0.5), "power_v": (0.5,)}


def _table(n, seed=42):
    rng = np.random.default_rng(seed)
    cols = {}
    for i in range(1, 5):
        x = rng.standard_normal(n, dtype=np.float32)
        x[rng.integers(0, n, n // 20)] = np.nan
        cols["n%d" % i] = x
    return pd.DataFrame(cols)


def _best_timed(fn, repeat=3):
    """Best of the times that ``fn`` reports itself (it times only its own core)."""
    return min(fn() for _ in range(repeat))


def _definitions():
    out = []
    for op in OP_1.op_list:
        if not op.startswith("rank"):
            out.append(("op_1", op, "%s(n1%s)" % (op, UNARY_ARGS.get(op, ""))))
    for op in OP_3.op_list:
        out.append(("op_3", op, "%s(n1, n2, n3%s)" % (op, ", 0.5" if op.endswith("_v") else "")))
    for op in OP_m.op_list:
        out.append(("op_m", op, "%s(n1, n2, n3, n4)" % op))
    return out


def _direct(kind, op, arrays, twin):
    if kind == "op_1":
        cls = OP_1_numba if twin else OP_1
        return lambda: getattr(cls, op)(arrays["n1"], *DIRECT_ARGS.get(op, ()))
    if kind == "op_3":
        cls = OP_3_numba if twin else OP_3
        extra = (0.5,) if op.endswith("_v") else ()
        return lambda: getattr(cls, op)(arrays["n1"], arrays["n2"], arrays["n3"], *extra)
    cls = OP_m_numba if twin else OP_m
    return lambda: getattr(cls, op)(arrays["m"])


def bench_operators(n):
    df = _table(n)
    dm = ks.Tabulon(df)
    arrays = {c: df[c].to_numpy() for c in df.columns}
    arrays["m"] = dm.df_dict["T0"].select(["n1", "n2", "n3", "n4"]).to_numpy()
    print("rows = {:,}, kernel threads = {}".format(n, ks._kernels.get_n_jobs()))
    print("%-28s %10s %10s %8s %10s %10s %8s" % ("definition", "plain ms", "twin ms", "ratio",
                                               "numpy ms", "twin ms", "ratio"))
    ratios_fe, ratios_np = [], []
    for kind, op, text in _definitions():
        def run(flag):
            CONST.NUMBA_ALL = flag
            try:
                t0 = time.perf_counter()
                dm.fe_go([text], verbose=0)
                dt = time.perf_counter() - t0
            finally:
                CONST.NUMBA_ALL = False
            dm.drop([text], verbose=False)  # not timed
            return dt

        run(False)  # fits cached parameters and warms up
        t_plain = _best_timed(lambda: run(False))
        t_twin = _best_timed(lambda: run(True))
        t_np = _best(_direct(kind, op, arrays, False))
        t_tw = _best(_direct(kind, op, arrays, True))
        ratios_fe.append(t_plain / t_twin)
        ratios_np.append(t_np / t_tw)
        print("%-28s %10.1f %10.1f %8.2f %10.1f %10.1f %8.2f" % (
            text[:28], t_plain * 1e3, t_twin * 1e3, t_plain / t_twin, t_np * 1e3, t_tw * 1e3, t_np / t_tw))
    gm = lambda r: float(np.exp(np.mean(np.log(r))))  # noqa: E731
    print("geometric mean plain/twin through fe_go = %.2f, numpy/twin direct = %.2f" % (gm(ratios_fe), gm(ratios_np)))
    print("twin rows/s (median over operators, direct) = {:,.0f}".format(
        n / np.median([_best(_direct(k, o, arrays, True), 1) for k, o, _ in _definitions()])))


def bench_overhead(n_defs=1000, rows=1000):
    dm = ks.Tabulon(_table(rows))
    defs = ["linear_v(n1, 0.5, %d)" % i for i in range(n_defs)]
    t0 = time.perf_counter()
    dm.fe_go(defs, verbose=0)
    dt = time.perf_counter() - t0
    # the same work with numpy alone, as a floor
    x = dm.df_dict["T0"]["n1"].to_numpy()
    t1 = time.perf_counter()
    for i in range(n_defs):
        OP_1.linear_v(x, 0.5, i)
    dn = time.perf_counter() - t1
    print("fe_go overhead: %d definitions on %d rows: %.3f ms per definition (numpy alone %.4f ms; ratio %.1f)"
          % (n_defs, rows, dt / n_defs * 1e3, dn / n_defs * 1e3, dt / dn))


if __name__ == "__main__":
    bench_operators(int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000)
    bench_overhead()
