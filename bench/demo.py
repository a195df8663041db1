"""What `make demo` shows: the operator benchmark on a synthetic panel of 1,000,000 rows
(200 time steps x 5,000 items): every operator of the operator dictionary built alone
through fe_go, with its time, then the totals."""
import sys
import time

import pandas as pd

import kestrova as ks

if __name__ == "__main__":
    shape = tuple(int(x) for x in sys.argv[1:4]) if len(sys.argv) >= 4 else (1, 200, 5000)
    print("[+] kernel threads =", ks.set_numba_n_jobs(-1))
    t0 = time.time()
    dm, df_time, name_list = ks.test_ks(shape=shape, verbose=False, times=1)
    wall = time.time() - t0
    with pd.option_context("display.max_rows", None, "display.width", 140, "display.max_colwidth", 90):
        print(df_time.sort_values("time", ascending=False).to_string(index=False))
    print("[+] rows = {:,}, definitions = {}, feature time = {:.3f} s, mean = {:.4f} s, wall = {:.1f} s".format(
        len(dm), len(df_time), df_time["time"].sum(), df_time["time"].mean(), wall))
