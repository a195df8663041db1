"""The package's benchmarks: ``test_performerce`` (one feature batch of every family's
examples on a synthetic table, then two rewriting passes), ``test_ks`` (every operator
of the operator dictionary timed alone on a synthetic panel) and ``test_cpu`` (compiled
kernels, model training and ``test_ks`` at several worker counts). Loading the module
runs nothing; it relies on the container, the operator families' example lists read
through ``kestrova.api``, and the package top level reached at call time.
"""
import time
import numpy as np
import pandas as pd
from .util import set_numba_n_jobs
from ..core.Tabulon import Tabulon
from .. import api
from .util import get_mem_cur, get_mem_max
from .progress import notebook_tqdm as tqdm


def test_performerce(n, n_jobs=-1, path=None):
    """The whole-package benchmark on an ``n``-row random table (seed 42): every example
    definition of the unary, pairwise, many-column and date families and 1,000 of the
    group family, then their log scales and z-scores over the same columns, on
    ``n_jobs`` kernel threads; prints the times and the memory reports, dumps the
    container to ``path`` when given, and returns None."""
    n = int(n)
    set_numba_n_jobs(n_jobs)
    np.random.seed(42)
    df = pd.DataFrame({
        "c1": np.random.randint(0, 5000, n).astype(np.int32),
        "c2": np.random.randint(0, 100, n).astype(np.int32),
        "c3": np.random.randint(0, 10, n).astype(np.int32),
        "time": np.random.permutation(n).astype(np.int32),
        "n1": np.random.random(n).astype(np.float32),
        "n2": np.random.random(n).astype(np.float32),
        "n3": np.random.randint(0, 2, n).astype(np.float32),
        "n4": np.random.randint(0, 2, n).astype(np.float32),
    })
    # pandas adds the index's date attribute at run time, out of sight of pyright, which
    # guesses its types from pandas' untyped sources (so below as well)
    days = pd.date_range("20100101", "20201231").date.astype(str)  # pyright: ignore[reportAttributeAccessIssue]
    k = n // len(days) + 1
    pool = np.repeat(days, k)
    df["date"] = pool[np.random.permutation(len(pool))[:n]]

    dm = Tabulon(verbose=False, keep_space=True)
    dm.set_by_df(df)
    dm.sort_values(["time", "c1"], [False, False])
    dm.set_mask((df["c1"] < 1000).to_numpy(), "train")
    dm.show_all_info()

    lists = [api.OP_1.name_list, api.Pairix.name_list, api.OP_m.name_list, api.OP_other.name_list,
             api.Cohortix.name_list]
    np.random.random(42)
    sample = sorted(np.random.permutation(lists[4])[:1000])
    name_list = list(lists[0]) + list(lists[1]) + list(lists[2]) + list(lists[3]) + sample
    print("name_list = " + str(len(name_list)), flush=True)

    t0 = time.time()
    dm.fe_go(name_list)
    t1 = time.time()

    names = dm.get_name_list_sel(name_list)
    name_list_log_abs = ["numba_log_abs(" + format(x, "") + ")" for x in names]
    print("name_list_log_abs = " + str(len(name_list_log_abs)), flush=True)
    t2 = time.time()
    dm.fe_go(name_list_log_abs, keep_name=True)
    t3 = time.time()

    names = dm.get_name_list_sel(name_list)
    name_list_zscore = ["zscore_v(" + format(x, "") + ", 0, 1)" for x in names]
    t4 = time.time()
    dm.fe_go(name_list_zscore, keep_name=True)
    t5 = time.time()

    dm.show_all_info()
    print("[+] time_fe_all  = " + str(t1 - t0), flush=True)
    print("[+] time_log_abs = " + str(t3 - t2), flush=True)
    print("[+] time_zscore_v = " + str(t5 - t4), flush=True)
    if path is not None:
        dm.dump(path)
    time.sleep(5)
    get_mem_cur()
    get_mem_max()
    return None


def test_ks(shape=(2, 5, 100), verbose=False, times=2):
    """
    dm, df_time, name_list = ks.test_ks(shape = (2, 25, 100), verbose = True, times = 1)
    # shape = (1, 20000, 5000), t_mean = 0.1710
    """
    import kestrova as ks

    # The range of passes is made before the panel: a count that is no integer fails with
    # the interpreter's own error, and one below 1 would run no pass and leave no result.
    passes = range(times)
    if len(passes) == 0:
        raise ValueError("test_ks: times must be at least 1, got %r" % (times,))
    ks.TIMER(s="INIT")
    np.random.seed(42)
    id_list = [np.arange(k).astype(np.int32) for k in list(shape)]
    df = ks.util.npy.get_df_id_all(id_list, cols_id=["di", "ti", "ii"], method="pd")
    di_values = df["di"].unique()
    dates = pd.date_range("2010-01-01", periods=len(di_values))
    date_int = np.array([int(str(d)[:10].replace("-", "")) for d in dates]).astype(np.int32)
    # one column (a Series, whose map takes a Series), not a frame
    df["date"] = df["di"].map(pd.Series(date_int, index=di_values))  # pyright: ignore[reportArgumentType]
    dm = ks.Tabulon(df)
    for i in range(1, 5):
        dm.set_by_col("n" + str(i), np.random.randn(len(dm)))

    templates = [
        ("op_1", "", "(n1)"),
        ("op_1_v", "", "(n1, 0.5)"),
        ("pairix", "", "(n1, n2)"),
        ("pairix_v", "", "(n1, n2, 0.5)"),
        ("op_3", "", "(n1, n2, n3)"),
        ("op_3_v", "", "(n1, n2, n3, 0.5)"),
        ("op_m", "", "(n1, n2, n3, n4)"),
        ("x", "", "(di, ii)"),
        ("roll", "roll(", ", x(di, ii), n1, ti, 100)"),
        ("agg", "agg(", ", x(di, ti), n1)"),
        ("gp", "gp(", ", x(di, ti), n1)"),
        ("roll_2", "roll(", ", x(di, ii), n1, n2, ti, 100)"),
        ("agg_2", "agg(", ", x(di, ti), n1, n2)"),
        ("gp_2", "gp(", ", x(di, ti), n1, n2)"),
        ("merge", "merge_roll(", ", T0, x(di, ii), x(di, ii), ti, ti, n1, 100)"),
    ]
    name_list = []
    for key, before, after in templates:
        for op in ks.core.op.OP_DICT[key]:
            name_list.append(before + str(op) + after)
    name_list.append("merge(T0.x<di__ ii>, x(di, ii), x(di, ii), gp(mean, x(di, ii), n1))")

    def get_df_time(name_list):
        rows = []
        run_list = []
        for i, name in enumerate(tqdm(name_list, total=len(name_list))):
            if "median" in name or name.startswith("rank"):
                continue
            if name.startswith("linear_v"):
                name = "linear_v(n1, 0.5, 0.5)"
            if name.startswith("zscore_v"):
                name = "zscore_v(n1, 0, 1)"
            if name.startswith("clip_v"):
                name = "clip_v(n1, 0, 1)"
            if name.startswith("bin_v"):
                name = "bin_v(n1, 100)"
            if "ic" in name and "_q" in name:
                name = name.replace("_q", "_q20")
            if verbose:
                print("[" + format(i, "03d") + "] " + format(name, "<90"), end=" ")
            t0 = time.time()
            dm.fe_go([name], verbose=False)
            run_list.append(name)
            t1 = time.time()
            rows.append((name, t1 - t0))
            if verbose:
                print("time = " + format(t1 - t0, ".03f"))
            dm.drop([name], verbose=False)
        # pandas takes a list of names (its own sources' protocol of them reads list.index
        # otherwise than the standard library's types do)
        return pd.DataFrame(rows, columns=["name", "time"]), run_list  # pyright: ignore[reportArgumentType]

    for ti in passes:
        df_time, run_list = get_df_time(name_list)
        print("[+] init = " + str(ti) + " | " + format(df_time["time"].sum(), ",.4f") + ", mean = "
              + format(df_time["time"].mean(), ",.4f"))
    ks.TIMER(s="READY")
    # ``passes`` holds one pass or more (checked above), so the loop bound both
    return dm, df_time, run_list  # pyright: ignore[reportPossiblyUnboundVariable]


def test_cpu(task_list=["numba", "light", "fe_go"]):
    """
    # -----------------
    # eig.py: 3.4 s
    import os, time
    import numpy as np

    print(os.environ.get("OMP_NUM_THREADS", -1))
    for i in range(5):
        np.random.seed(0)
        a = np.random.randn(5000, 5000)
        t0 = time.time()
        np.linalg.eigh(a @ a.T)
        print(time.time() - t0)

    # OMP_NUM_THREADS=8 python eig.py
    # OMP_NUM_THREADS=16 python eig.py
    # OMP_NUM_THREADS=32 python eig.py
    # OMP_NUM_THREADS=64 python eig.py
    # OMP_NUM_THREADS=120 python eig.py
    # OMP_NUM_THREADS=240 python eig.py

    # -----------------
    # lgb.py: 1050 s
    import gc, time
    import numpy as np
    import lightgbm as lgb

    np.random.seed(42)
    X = np.random.rand(6000000, 500).astype(np.float32)
    y = X.sum(axis=1)
    X_valid = X[-100:].copy()
    y_valid = y[-100:].copy()
    ds = lgb.Dataset(X, y)
    ds_valid = lgb.Dataset(X_valid, y_valid)
    del X, y, X_valid, y_valid
    gc.collect()

    params = {
        "seed": 42,
        "objective": "regression",
        "metric": "rmse",
        "num_leaves": 255,
        "n_estimators": 500,
        "verbosity": -1,
        "num_threads": 63,
    }
    t0 = time.time()
    model = lgb.train(
        params,
        ds,
        valid_sets=[ds_valid],
        callbacks=[lgb.log_evaluation(10)],
    )
    print("cost time = {:.2f}".format(time.time() - t0))

    # test_cpu runs neither script: they are notes
    # to compare machines by hand.
    """
    import kestrova as ks

    df_t = []
    ks.TIMER(s="-> numba")
    if "numba" in task_list:
        X = np.random.randn(3000, 1000, 10)
        y = np.random.randn(3000, 1000)
        K = 200
        for n_jobs in [1, 1, 8, 16, 32, 64, 120]:
            ks.set_numba_n_jobs(n_jobs)
            n = 10 if n_jobs > 1 else 1
            total = 0
            for _ in range(n):
                t0 = time.time()
                ks.util.npy_numba.np_rolling_3d_lr(y, X, K, increment=True)
                t1 = time.time()
                total += t1 - t0
            total = total / n
            row = ["numba", X.shape, n_jobs, round(total, 2)]
            df_t.append(row)
            print(ks.s_blue(row))
        del X, y

    ks.TIMER(s="-> light")
    if "light" in task_list:
        from kestrova.model import LGBModel

        for shape in [(1000000, 1000), (10000000, 1000)]:
            # The previous shape's arrays go before the next ones are drawn.
            Xy_dict = None
            Xy_dict = {"X_train": ks.util.npy_numba.np_random_randn(*shape)}
            Xy_dict["y_train"] = ks.util.npy_numba.np_random_randn(shape[0])
            for n_jobs in [32, 64, 120]:
                model = None
                model = LGBModel(f_label=None)
                params = LGBModel.get_params("params_1")
                params["n_estimators"] = 500
                params["n_jobs"] = n_jobs
                t0 = time.time()
                model.train(Xy_dict, params=params, kwargs={"free_Xy": False, "verbose": -1})
                t1 = time.time()
                row = ["light", Xy_dict["X_train"].shape, n_jobs, round(t1 - t0, 2)]
                df_t.append(row)
                print(ks.s_blue(row))
            del model, Xy_dict

    ks.TIMER(s="-> fe_go")
    if "fe_go" in task_list:
        ks.set_numba_n_jobs(8)
        t0 = time.time()
        dm, df_time, name_list = ks.test_ks(shape=(1, 200, 500), verbose=False, times=1)
        t1 = time.time()
        row = ["fe_go", (1, 200, 500), 1, t1 - t0]
        df_t.append(row)
        print(ks.s_blue(row))
        for shape in [(1, 2000, 5000), (1, 20000, 5000)]:
            for n_jobs in [16, 32, 64, 120]:
                ks.set_numba_n_jobs(n_jobs)
                # The previous container goes before the next panel is built.
                dm = df_time = name_list = None
                dm, df_time, name_list = ks.test_ks(shape=shape, verbose=False, times=1)
                row = ["fe_go", shape, n_jobs, round(df_time["time"].sum(), 2)]
                df_t.append(row)
                print(ks.s_blue(row))
        del dm, df_time, name_list

    ks.TIMER(s="-> finish")
    # a list of names, which pandas takes (see get_df_time above)
    df_t = pd.DataFrame(df_t, columns=["task", "shape", "n_jobs", "time"])  # pyright: ignore[reportArgumentType]
    print(ks.s_blue(df_t.to_string()))
    return df_t
