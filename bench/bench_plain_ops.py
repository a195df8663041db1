"""The plain numpy operator families (``OP_1``, ``OP_m``, ``OP_3``, ``Pairix``) on
10,000,000 float32 rows with NaN: each operator timed alone on the whole columns and as
the feature generator calls it (row blocks on the kernel threads), best of three,
slowest first, against the peer numpy call doing the nearest single job (a row-wise
``np.nanmax`` of the four columns for ``OP_m``, ``x0 + x1`` for the others) and against
``np.copyto`` of one column into a warm buffer (the memory floor).

Usage: python bench_plain_ops.py [--threads N] [operator ...]   (N: kernel threads, default 8)
"""
import sys

import numpy as np
import polars as pl

import kestrova as ks
from kestrova.core.op.Evalon import _elementwise, _many
from kestrova.core.op.op_1 import OP_1
from kestrova.core.op.op_1_numba import OP_1_numba
from kestrova.core.op.op_3 import OP_3
from kestrova.core.op.op_3_numba import OP_3_numba
from kestrova.core.op.op_m import OP_m
from kestrova.core.op.pairix import Pairix
from kestrova.core.op.pairix_numba import Pairix_numba
from kestrova.util.const import CONST
from _timing import best_of

N = 10_000_000
# the numbers of the parameterised unary operators, as the headline benchmark writes them
UNARY_ARGS = {"fillna_v": (0,), "zscore_v": (0, 1), "bin_v": (100, -4.0, 4.0), "clip_v": (0, 1),
              "linear_v": (0.5, 0.5), "power_v": (0.5,)}


def main(argv):
    threads = 8
    if "--threads" in argv:
        i = argv.index("--threads")
        threads = int(argv[i + 1])
        argv = argv[:i] + argv[i + 2:]
    only = set(argv) or None
    ks.set_numba_n_jobs(threads)
    CONST.NUMBA_ALL = False
    rng = np.random.default_rng(42)
    cols = []
    for _ in range(4):
        x = rng.standard_normal(N).astype(np.float32)
        x[rng.random(N) < 0.05] = np.nan
        cols.append(x)
    frame = pl.DataFrame({"n%d" % i: c for i, c in enumerate(cols)})
    matrix = frame.to_numpy()
    rows = []
    with np.errstate(all="ignore"):
        t_peer_m = best_of(lambda: np.nanmax(np.stack(cols, 1), axis=1))
        t_peer_2 = best_of(lambda: cols[0] + cols[1])
        # the memory floor: one column copied into a warm column buffer
        floor = np.zeros_like(cols[0])
        t_copy = best_of(lambda: np.copyto(floor, cols[0]))
        families = [
            ("OP_1", OP_1, [n for n in OP_1.op_list if n not in ("rank", "rank_v")],
             lambda f, n: f(cols[0], *UNARY_ARGS.get(n, ())),
             lambda n: _elementwise(OP_1, OP_1_numba, n, [cols[0], *UNARY_ARGS.get(n, ())]), t_peer_2),
            ("OP_m", OP_m, OP_m.op_list, lambda f, n: f(matrix), lambda n: _many(n, frame), t_peer_m),
            ("OP_3", OP_3, OP_3.op_list, lambda f, n: f(*cols[:3]),
             lambda n: _elementwise(OP_3, OP_3_numba, n, cols[:3]), t_peer_2),
            ("Pairix", Pairix, Pairix.op_list, lambda f, n: f(cols[0], cols[1]),
             lambda n: _elementwise(Pairix, Pairix_numba, n, cols[:2]), t_peer_2)]
        for family, cls, names, call, blocked, t_peer in families:
            for name in names:
                if only and name not in only:
                    continue
                fn = getattr(cls, name)
                t_whole = best_of(lambda: call(fn, name))
                t_blocks = best_of(lambda: blocked(name))
                rows.append((family, name, t_whole, t_blocks, t_peer))
    rows.sort(key=lambda r: -r[3])
    print("%d kernel thread(s); whole: the operator on the whole columns; blocks: as the feature "
          "generator calls it" % threads)
    print("np.copyto of one column (the memory floor): %.2f ms" % (t_copy * 1e3))
    print("%-7s %-12s %9s %9s %9s %7s %12s %12s %12s" % ("family", "operator", "whole ms", "blocks ms", "peer ms",
                                                       "w / b", "blocks/peer", "blocks/copy", "rows/s"))
    for family, name, t_whole, t_blocks, t_peer in rows:
        print("%-7s %-12s %9.1f %9.1f %9.1f %6.2fx %11.2fx %11.2fx %12.3g"
              % (family, name, t_whole * 1e3, t_blocks * 1e3, t_peer * 1e3, t_whole / t_blocks,
                 t_blocks / t_peer, t_blocks / t_copy, N / t_blocks))
    for family in dict.fromkeys(r[0] for r in rows):
        sel = [r for r in rows if r[0] == family]
        whole, blocks = sum(r[2] for r in sel), sum(r[3] for r in sel)
        print("[+] %-7s %3d operators: whole %8.1f ms, blocks %8.1f ms, %.2fx"
              % (family, len(sel), whole * 1e3, blocks * 1e3, whole / blocks))
    print("(noisy: a shared, busy machine)")


if __name__ == "__main__":
    main(sys.argv[1:])
