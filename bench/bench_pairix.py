"""Pairwise operators on 10,000,000 float32 rows: the numpy family ``Pairix`` against
its compiled twin ``Pairix_numba`` (all kernel threads), every operator, in one run;
then ``fe_go("add(n1, n2)")`` end to end against ``n1 + n2`` in numpy plus storing the
column."""
import statistics
import sys

import numpy as np

import kestrova as ks
from kestrova.core.op.pairix import Pairix
from kestrova.core.op.pairix_numba import Pairix_numba
from _timing import best_of

N = 10_000_000


def bench_operators(x0, x1):
    ratios = []
    print("%-12s %10s %10s %8s %12s" % ("operator", "numpy ms", "twin ms", "ratio", "twin rows/s"))
    for name in Pairix.op_list:
        plain = getattr(Pairix, name)
        twin = getattr(Pairix_numba, name)
        with np.errstate(all="ignore"):
            t_plain = best_of(lambda: plain(x0, x1))
            t_twin = best_of(lambda: twin(x0, x1))
        ratios.append(t_plain / t_twin)
        print("%-12s %10.1f %10.1f %7.2fx %12.3g" % (name, t_plain * 1e3, t_twin * 1e3, t_plain / t_twin, N / t_twin))
    print("[+] twin / numpy speed-up over %d operators: median %.2fx, min %.2fx, max %.2fx"
          % (len(ratios), statistics.median(ratios), min(ratios), max(ratios)))


def bench_fe_go(x0, x1):
    import pandas as pd
    import polars as pl
    from kestrova.core.Tabulon import Tabulon
    from kestrova.util.const import CONST

    dm = Tabulon(pd.DataFrame({"n1": x0, "n2": x1}))
    frame = pl.DataFrame({"n1": x0, "n2": x1})
    t_direct = best_of(lambda: frame.with_columns(pl.Series("s", (x0 + x1).astype(np.float32))), repeat=7)
    for numba_all in (False, True):
        CONST.NUMBA_ALL = numba_all
        t_fe = best_of(lambda: dm.fe_go(["add(n1, n2)"], again=True, verbose=0), repeat=7)
        print("[+] fe_go('add(n1, n2)') with %s %.1f ms, numpy n1 + n2 plus store %.1f ms: %.2fx"
              % ("Pairix_numba" if numba_all else "Pairix", t_fe * 1e3, t_direct * 1e3, t_fe / t_direct))
    CONST.NUMBA_ALL = False


def main():
    print("[+] kernel threads =", ks.set_numba_n_jobs(-1))
    rng = np.random.default_rng(0)
    x0 = (rng.standard_normal(N) * 10).astype(np.float32)
    x1 = (rng.standard_normal(N) * 10).astype(np.float32)
    x0[::101] = np.nan
    x1[::103] = 0.0
    bench_operators(x0, x1)
    bench_fe_go(x0, x1)
    print("[ ] figures are noisy: other builds and tests share this machine")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
