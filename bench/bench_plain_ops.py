"""The plain numpy operator families (``OP_m``, ``OP_3``, ``Pairix``) on 10,000,000
float32 rows with NaN: each operator timed alone (best of three), slowest first,
against the peer numpy call doing the nearest single job (a row-wise ``np.nanmax`` of
the four columns for ``OP_m``, ``x0 + x1`` for the others)."""
import sys

import numpy as np
import polars as pl

from kestrova.core.op.op_3 import OP_3
from kestrova.core.op.op_m import OP_m
from kestrova.core.op.pairix import Pairix
from _timing import best_of

N = 10_000_000


def main(only=None):
    rng = np.random.default_rng(42)
    cols = []
    for _ in range(4):
        x = rng.standard_normal(N).astype(np.float32)
        x[rng.random(N) < 0.05] = np.nan
        cols.append(x)
    matrix = pl.DataFrame({"n%d" % i: c for i, c in enumerate(cols)}).to_numpy()
    rows = []
    with np.errstate(all="ignore"):
        t_peer_m = best_of(lambda: np.nanmax(np.stack(cols, 1), axis=1))
        t_peer_2 = best_of(lambda: cols[0] + cols[1])
        families = [("OP_m", OP_m, lambda f: f(matrix), t_peer_m),
                    ("OP_3", OP_3, lambda f: f(*cols[:3]), t_peer_2),
                    ("Pairix", Pairix, lambda f: f(cols[0], cols[1]), t_peer_2)]
        for family, cls, call, t_peer in families:
            for name in cls.op_list:
                if only and name not in only:
                    continue
                fn = getattr(cls, name)
                rows.append((family, name, best_of(lambda: call(fn)), t_peer))
    rows.sort(key=lambda r: -r[2])
    print("%-7s %-12s %9s %9s %7s %12s" % ("family", "operator", "ms", "peer ms", "ratio", "rows/s"))
    for family, name, t, t_peer in rows:
        print("%-7s %-12s %9.1f %9.1f %6.2fx %12.3g" % (family, name, t * 1e3, t_peer * 1e3, t / t_peer, N / t))
    print("[+] mean %.1f ms over %d operators (noisy: a shared, busy machine)"
          % (1e3 * sum(r[2] for r in rows) / max(len(rows), 1), len(rows)))


if __name__ == "__main__":
    main(set(sys.argv[1:]) or None)
