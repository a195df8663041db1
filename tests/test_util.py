import json
import os
import re
import threading
import time
import types

import numpy as np
import polars as pl
import pytest

import kestrova as ks
from kestrova.core.er import Hasher, Idxer, Masker, Namer, Scaler
from kestrova.util.run import WorkerError, get_aks, run_func
from kestrova.util.util import dump_dm, get_mem_cur, get_mem_max, get_p1p2_list, ks_hash


def covered_once(pieces, n):
    hits = np.zeros(n, dtype=int)
    last_end = 0
    for p1, p2 in pieces:
        assert 0 <= p1 and p2 <= n and p1 >= last_end or p1 >= p2
        if p1 < p2:
            hits[p1:p2] += 1
            last_end = p2
    return (hits == 1).all()


@pytest.mark.parametrize("n", [0, 1, 2, 7, 16, 100, 1001])
@pytest.mark.parametrize("k", [1, 2, 3, 8, 160, 2000])
def test_pieces_cover_every_index_once(n, k):
    assert covered_once(get_aks(n, k), n)
    for method in ("tail", "even"):
        pieces = get_p1p2_list(n, k, method=method)
        assert len(pieces) == k and covered_once(pieces, n)
    # "tail": equal ranges, the last one takes the remainder
    sizes = [p2 - p1 for p1, p2 in get_p1p2_list(n, k)]
    assert all(s == n // k for s in sizes[:-1]) and sizes[-1] == n - (k - 1) * (n // k)


@pytest.mark.parametrize("bad", [(-1, 3), (5, 0), (5, -2)])
def test_pieces_refuse_bad_counts(bad):
    with pytest.raises(ValueError):
        get_aks(*bad)
    with pytest.raises(ValueError):
        get_p1p2_list(*bad)


def _kernel_threads_in_child():
    # a forked child makes its own pool on first use
    return ks.util.util.get_numba_n_jobs()


@pytest.mark.parametrize("n", [1, 3])
def test_forked_workers_keep_the_kernel_thread_count_of_their_parent(n):
    before = ks.set_numba_n_jobs(n)
    try:
        got = run_func(_kernel_threads_in_child, [((), {}), ((), {})], n_jobs=2, mode="lk", verbose=False)
    finally:
        ks.set_numba_n_jobs(before)
    assert got == [n, n]


@pytest.mark.parametrize("n_jobs", [1, 4, -1])
def test_run_func_results_in_piece_order(n_jobs):
    def piece(p1, p2):
        time.sleep(0.001 * ((7 * p1) % 5))
        return list(range(p1, p2))

    aks = get_aks(103, 17)
    assert run_func(piece, aks, n_jobs=n_jobs, mode="sm") == [list(range(p1, p2)) for p1, p2 in aks]
    assert run_func(piece, [], n_jobs=n_jobs) == []


@pytest.mark.parametrize("mode, aks, message", [
    ("sm", [(0, 2), (2, 4, 6)], "run_func(mode='sm'): piece 1 is (2, 4, 6), not a (p1, p2) pair"),
    ("sm", [5], "run_func(mode='sm'): piece 0 is 5, not a (p1, p2) pair"),
    ("lk", [((1,), {}), (1, 2)], "run_func(mode='lk'): piece 1 is (1, 2), not an (args, kwargs) pair"),
    ("lk", [([1], 3)], "run_func(mode='lk'): piece 0 is ([1], 3), not an (args, kwargs) pair"),
])
def test_run_func_names_a_piece_of_the_wrong_shape(mode, aks, message):
    # before any piece runs (no process starts in mode lk)
    ran = []
    with pytest.raises(TypeError, match="^%s$" % re.escape(message)):
        run_func(lambda *a, **k: ran.append(a), aks, n_jobs=2, mode=mode)
    assert ran == []


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_run_func_raises_first_error_after_all_pieces_ran(n_jobs):
    finished = []
    lock = threading.Lock()

    def piece(p1, p2):
        if p1 in (3, 6):
            time.sleep(0.05 if p1 == 3 else 0.0)
            raise KeyError("piece %d" % p1)
        time.sleep(0.01)
        with lock:
            finished.append(p1)
        return p1

    with pytest.raises(KeyError, match="piece 3"):
        run_func(piece, [(i, i + 1) for i in range(10)], n_jobs=n_jobs, mode="sm")
    assert sorted(finished) == [0, 1, 2, 4, 5, 7, 8, 9]


def _runner_threads():
    return sorted(t.ident for t in threading.enumerate() if t.name.startswith("kestrova-run-"))


def test_run_func_keeps_its_threads_and_runs_nested_calls_inline():
    # the threads are made once and shared by later calls; a call from inside a piece
    # runs on that piece's thread (with every pool thread busy, waiting for a free one
    # would never end)
    run_func(lambda p1, p2: None, get_aks(8, 8), n_jobs=4)
    threads = _runner_threads()
    assert threads
    seen = set()
    lock = threading.Lock()
    gate = threading.Barrier(4, timeout=10)

    def inner(p1, p2):
        with lock:
            seen.add(threading.get_ident())
        return p2 - p1

    def outer(p1, p2):
        gate.wait()  # all four threads busy at once
        me = threading.get_ident()
        got = run_func(inner, get_aks(40, 10), n_jobs=8)
        return me, sum(got)

    for _ in range(20):
        seen.clear()
        gate.reset()
        out = run_func(outer, get_aks(4, 4), n_jobs=4)
        assert [s for _, s in out] == [40] * 4
        assert seen == {me for me, _ in out}
    assert _runner_threads() == threads


def _sm_in_child():
    return run_func(lambda p1, p2: p2 - p1, get_aks(100, 10), n_jobs=4)


def test_run_func_threads_in_a_forked_child():
    run_func(lambda p1, p2: None, get_aks(8, 8), n_jobs=4)  # the parent's threads exist
    got = run_func(_sm_in_child, [((), {}), ((), {})], n_jobs=2, mode="lk")
    assert got == [[10] * 10, [10] * 10]


def _lk_work(i, scale, offset=0):
    if i == 2 and scale < 0:
        raise ZeroDivisionError("worker %d" % i)
    if i == 1 and scale == 0:
        os._exit(3)
    return (i * scale + offset, os.getpid())


def test_run_func_lk_runs_each_pair_in_its_own_process():
    pairs = [([i, 10], {"offset": i}) for i in range(4)]
    out = run_func(_lk_work, pairs, n_jobs=4, mode="lk")
    assert [v for v, _ in out] == [0, 11, 22, 33]
    pids = {pid for _, pid in out}
    assert len(pids) == 4 and os.getpid() not in pids
    with pytest.raises(ZeroDivisionError, match="worker 2"):
        run_func(_lk_work, [([i, -1], {}) for i in range(4)], n_jobs=4, mode="lk")
    with pytest.raises(WorkerError):
        run_func(_lk_work, [([i, 0], {}) for i in range(3)], n_jobs=3, mode="lk")
    with pytest.raises(ValueError):
        run_func(_lk_work, pairs, mode="xx")


def _container():
    dm = types.SimpleNamespace(idxer=Idxer(), namer=Namer(), masker=Masker(), scaler=Scaler(), hasher=Hasher())
    dm.df_dict = {
        "T0": pl.DataFrame({"c1": [3, 1, 3, None], "n1": [0.5, float("nan"), None, 2.0], "s": ["a", "b", None, "d"]}),
        "T0.x<di__ ii>": pl.DataFrame({"x(di, ii)": np.array([7, 9], dtype=np.int32), "g": [1.5, 2.5]}),
    }
    mask = np.array([True, False, True, True])
    dm.masker.mask_DICT["train"] = mask
    dm.masker.idx_DICT["train"] = np.flatnonzero(mask).astype(np.uint32)
    d = dm.namer.name_list_2_dict(["gp(mean, x(di, ii), n1)"])
    fe = []
    dm.namer.dict_2_fe(d, fe)
    dm.namer.name_dict_all = dict(d)
    dm.namer.fe_list_all.extend(fe)
    dm.namer.name_exist.update({f["name"]: True for f in fe})
    dm.scaler.scale_DICT["T0.n1"] = {"mean": np.float32(1.25), "std": 0.5}
    dm.hasher.k2v_DICT["T0.c1"] = {3: ks_hash(3), 1: ks_hash(1)}
    dm.hasher.v2k_DICT["T0.c1"] = {ks_hash(3): 3, ks_hash(1): 1}
    dm.time_dict = {"x(di, ii)": 0.25}
    dm.time_list = [0.25]
    return dm


def test_dump_dm_round_trip_and_replacement(tmp_path):
    dm = _container()
    target = tmp_path / "dump"
    dump_dm(dm, target, True, "parquet")
    with open(target / "registry.json") as f:
        reg = json.load(f)
    assert list(reg["frames"]) == list(dm.df_dict)
    for name, file_name in reg["frames"].items():
        back = pl.read_parquet(target / file_name)
        assert back.equals(dm.df_dict[name]) and back.schema == dm.df_dict[name].schema
    masks = pl.read_parquet(target / reg["masks_file"])
    assert np.array_equal(masks["train"].to_numpy(), dm.masker.mask_DICT["train"])
    assert reg["namer"]["name_exist"] == dm.namer.name_exist
    assert reg["namer"]["fe_list_all"] == dm.namer.fe_list_all
    assert reg["namer"]["name_dict_all"] == json.loads(json.dumps(dm.namer.name_dict_all))
    assert reg["scale_DICT"] == {"T0.n1": {"mean": 1.25, "std": 0.5}}
    assert {k: v for k, v in reg["k2v_DICT"]["T0.c1"]} == dm.hasher.k2v_DICT["T0.c1"]
    assert reg["time_dict"] == dm.time_dict and reg["time_list"] == dm.time_list
    assert not any(p.suffix == ".pkl" for p in target.iterdir())

    # a later dump with fewer frames leaves no stale frame file behind
    del dm.df_dict["T0.x<di__ ii>"]
    with pytest.raises(FileExistsError):
        dump_dm(dm, target, False, "parquet")
    dump_dm(dm, target, True, "parquet")
    assert sorted(p.name for p in target.iterdir()) == ["frame_0000.parquet", "masks.parquet", "registry.json"]
    with pytest.raises(ValueError):
        dump_dm(dm, tmp_path / "other", True, "pickle")

    # a path given as bytes names the same directory
    as_bytes = tmp_path / "as_bytes"
    assert dump_dm(dm, os.fsencode(as_bytes), True, "parquet") == str(as_bytes / "registry.json")
    assert sorted(p.name for p in as_bytes.iterdir()) == sorted(p.name for p in target.iterdir())


def test_small_helpers(capsys):
    ks.TIMER(s="stage-a")
    assert "stage-a" in capsys.readouterr().out
    assert ks.s_blue([1, 2]) == "\033[34m[1, 2]\033[0m"
    assert ks.dict_2_str({"a": 1, "b": "x"}) == "a=1, b=x"
    assert get_mem_cur() > 0 and get_mem_max() > 0
    assert "mem_cur" in capsys.readouterr().out
    codes = [ks_hash(v) for v in (1, 2, "1x", 2.5, None)]
    assert len(set(codes)) == 5 and ks_hash(2.5) == codes[3] and all(0 <= c < 2 ** 60 for c in codes)


def test_top_level_loads_heavy_parts_on_first_use():
    import subprocess
    import sys

    code = ("import sys, kestrova as ks\n"
            "print('kestrova.core.Tabulon' in sys.modules, 'kestrova.util.npy' in sys.modules)\n"
            "ks.Tabulon, ks.util.npy.load_npy, ks.util.npy_numba.np_get, ks.run_func, ks.get_p1p2_list\n"
            "print('kestrova.core.Tabulon' in sys.modules, 'kestrova.util.npy' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False", "True", "True"]


def test_run_func_interrupt_stops_at_once():
    ran = []

    def piece(p1, p2):
        ran.append(p1)
        if p1 == 1:
            raise KeyboardInterrupt
        return p1

    with pytest.raises(KeyboardInterrupt):
        run_func(piece, [(i, i + 1) for i in range(5)], n_jobs=1, mode="sm")
    assert ran == [0, 1]


def test_dump_dm_removes_only_its_own_files(tmp_path):
    target = tmp_path / "dump"
    target.mkdir()
    victims = [tmp_path / "victim.txt", target / "notes.txt"]
    for v in victims:
        v.write_text("keep me")
    registry = {"frames": {"T0": "../victim.txt", "A": str(victims[0]), "B": "notes.txt"}, "masks_file": ".."}
    (target / "registry.json").write_text(json.dumps(registry))
    dump_dm(_container(), target, True, "parquet")
    assert all(v.read_text() == "keep me" for v in victims)
    assert json.loads((target / "registry.json").read_text())["frames"]["T0"] == "frame_0000.parquet"


def test_run_func_lk_workers_use_torch_after_the_parent_did():
    import subprocess
    import sys

    code = ("import torch\n"
            "from kestrova.util.run import run_func\n"
            "x = torch.ones(600, 600)\n"
            "(x @ x).sum()\n"
            "def work(i):\n"
            "    y = torch.ones(600, 600)\n"
            "    return int((y @ y)[0, 0]) + i\n"
            "print(run_func(work, [([i], {}) for i in range(3)], mode='lk'))\n")
    # its own session, so that hung workers can be ended with it
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.communicate()
        pytest.fail("the workers hung")
    assert proc.returncode == 0 and out.split("\n")[0] == "[600, 601, 602]"


_LK_FAIL_FAST = r'''
import os, sys, time
from kestrova.util.run import WorkerError, run_func

how, port, pid_dir = sys.argv[1], sys.argv[2], sys.argv[3]
os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=port, GLOO_SOCKET_IFNAME="lo")

def work(rank, world_size):
    open(os.path.join(pid_dir, str(os.getpid())), "w").close()
    if rank == 0:
        if how == "raise":
            raise ValueError("rank 0 fails before joining")
        if how == "exit_with_child":
            if os.fork() == 0:  # keeps the result pipe open after its parent died
                time.sleep(30)
                os._exit(0)
        os._exit(3)
    import torch.distributed as tdist
    # the others wait at the rendezvous for the rank that never comes
    tdist.init_process_group("gloo", rank=rank, world_size=world_size)
    return rank

t0 = time.time()
try:
    run_func(work, [([i, 3], {}) for i in range(3)], n_jobs=3, mode="lk")
except (ValueError, WorkerError) as err:
    seconds = time.time() - t0
    alive = 0
    for pid in os.listdir(pid_dir):
        try:
            os.kill(int(pid), 0)
            alive += 1
        except ProcessLookupError:
            pass
    print(type(err).__name__, seconds, len(os.listdir(pid_dir)), alive, flush=True)
'''


@pytest.mark.parametrize("how, error", [("raise", "ValueError"), ("exit", "WorkerError"),
                                        ("exit_with_child", "WorkerError")])
def test_run_func_lk_failed_worker_ends_the_others(tmp_path, how, error):
    import signal
    import subprocess
    import sys

    from kestrova.util.dist import get_free_ports

    pid_dir = tmp_path / "pids"
    pid_dir.mkdir()
    cmd = [sys.executable, "-c", _LK_FAIL_FAST, how, str(get_free_ports(1)[0]), str(pid_dir)]
    # its own session, so that whatever hangs is ended with it
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        out = None
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
    assert out is not None, "the caller hung on a failed worker"
    name, seconds, started, alive = out.split()
    # the error comes within seconds, and no worker is left (ended and reaped; one
    # may be ended before it even started its function)
    assert (name, alive) == (error, "0") and int(started) >= 1 and float(seconds) < 20


def test_failed_dump_leaves_the_old_dump_intact(tmp_path):
    dm = _container()
    target = tmp_path / "dump"
    dump_dm(dm, target, True, "parquet")
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    (target / "notes.txt").write_text("mine")
    dm.masker.mask_DICT["short"] = np.ones(2, dtype=bool)  # masks of unequal length share no file
    dm.df_dict["T0"] = dm.df_dict["T0"].with_columns(pl.col("n1") * 2)
    with pytest.raises(pl.exceptions.ShapeError):
        dump_dm(dm, target, True, "parquet")
    after = {p.name: p.read_bytes() for p in target.iterdir() if p.name != "notes.txt"}
    assert after == before and (target / "notes.txt").read_text() == "mine"

    del dm.masker.mask_DICT["short"]
    dump_dm(dm, target, True, "parquet")
    reg = json.loads((target / "registry.json").read_text())
    assert pl.read_parquet(target / reg["frames"]["T0"]).equals(dm.df_dict["T0"])
    assert sorted(p.name for p in target.iterdir()) == sorted(list(before) + ["notes.txt"])
