import logging
import multiprocessing as mp
import os
import queue as queue_mod
import socket
import sys
import time

import pytest
import torch

from kestrova.util import dist

HERE = os.path.dirname(__file__)


# ---- local mode (no process group) -------------------------------------------------

def test_local_mode_answers_as_rank_zero():
    assert not dist.is_dist()
    assert (dist.get_rank(), dist.get_world_size(), dist.is_master(), dist.barrier()) == (0, 1, True, None)
    t = torch.arange(3.0)
    assert dist.broadcast(t, 0) is None and dist.broadcast(t, src=0) is None
    objs = [1, 2]
    assert dist.broadcast_object_list(objs, 0) is None and objs == [1, 2]
    for f in (dist.get_rank, dist.get_world_size, dist.is_master, dist.barrier):
        with pytest.raises(TypeError):
            f(1)
    assert dist.get_rank.__name__ == "dist_local_func"
    assert dist.master_info.__name__ == "only_func" and dist.order_info.__name__ == "order_func"


def test_local_collectives():
    t = torch.tensor([1.0, 2.0])
    for to in (0, -1, 3):
        r = dist.reduce(t, to_rank=to, op=dist.dist.ReduceOp.MAX)
        assert r is not t and torch.equal(r, t)
    r[0] = 9
    assert t[0] == 1
    g = dist.gather(t)
    assert len(g) == 1 and g[0] is t
    assert dist.gather_object("a", to_rank=-1) == ["a"]
    assert dist.broadcast_object() is None and dist.broadcast_object("o", from_rank=2) == "o"
    u1, u2 = dist.get_uuid(), dist.get_uuid()
    assert u1 != u2
    for u in (u1, u2):
        assert len(u) == 32 and u == u.lower() and u[12] == "4" and u[16] in "89ab"


def test_local_wrappers():
    calls = []
    assert dist.master_wrapper(lambda x: calls.append(x) or x)(5) == 5
    assert dist.master_wrapper(lambda: calls.append("r1"), rank=1)() is None
    assert dist.master_wrapper(lambda: calls.append("m1"), rank=-1)() is None
    assert dist.order_wrapper(lambda x, y=0: x + y)(1, y=2) == 3
    assert calls == [5]
    with pytest.raises(TypeError):
        dist.order_wrapper(func=len)


@pytest.mark.parametrize("data, dim, std, mean, z", [
    ([1.0, 2.0, 3.0, 4.0], None, 1.118034, 2.5, [-1.341641, -0.447214, 0.447214, 1.341641]),
    ([5.0, 5.0, 5.0], None, 0.0, 5.0, [0.0, 0.0, 0.0]),
    ([0.0, 0.0], None, 0.0, 0.0, [0.0, 0.0]),
    ([99.99995, 100.00005], None, 0.00005, 100.0, [0.0, 0.0]),
])
def test_local_statistics(data, dim, std, mean, z):
    x = torch.tensor(data, dtype=torch.float64)
    s, m = dist.dist_stdmean(x)
    assert s.item() == pytest.approx(std, abs=1e-6) and m.item() == pytest.approx(mean)
    assert dist.dist_zscore(x).tolist() == pytest.approx(z, abs=1e-6)


def test_local_zscore_by_column_and_ic():
    x = torch.tensor([[1.0, 7.0], [2.0, 7.0], [3.0, 7.0]], dtype=torch.float64)
    z = dist.dist_zscore(x, dim=0)
    assert z[:, 1].tolist() == [0.0, 0.0, 0.0]
    assert z[:, 0].tolist() == pytest.approx([-1.224745, 0.0, 1.224745], abs=1e-6)
    y = torch.tensor([1.0, 3.0, 2.0, 5.0], dtype=torch.float64)
    assert dist.dist_ic(y, y * 2 + 1) == pytest.approx(1.0)
    assert dist.dist_ic(y, -y) == pytest.approx(1.0)
    assert dist.dist_ic(y, torch.full_like(y, 3.0)) == 0.0
    assert isinstance(dist.dist_ic(y, -y), float)


# ---- rendezvous helpers -----------------------------------------------------------

def test_randint_and_ports():
    with pytest.raises(ZeroDivisionError):
        dist.randint(5, 5)
    assert all(7777 <= dist.randint(7777, 22222) < 22222 for _ in range(50))
    assert all(3 < dist.randint(10, 3) <= 10 for _ in range(50))
    ports = dist.get_free_ports(3)
    assert len(set(ports)) == 3 and all(7777 <= p < 22222 for p in ports)
    with pytest.raises(RuntimeError, match="get_free_ports fail, n_try = 10"):
        dist.get_free_ports(0)
    with pytest.raises(RuntimeError):
        dist.get_free_ports(2, port_range=(9000, 9001))


@pytest.mark.parametrize("port_range", [(7777, 8000, 9000), (7777, 8000, 9000, 9500), (7777,), ()])
def test_free_ports_need_a_range_of_two_values(port_range):
    with pytest.raises(ValueError, match="port_range"):
        dist.get_free_ports(1, port_range=port_range)
    # nothing is drawn for no port, so nothing is checked either
    with pytest.raises(RuntimeError, match="n_try = 10"):
        dist.get_free_ports(0, port_range=port_range)
    ports = dist.get_free_ports(2, port_range=[9000, 9500])
    assert len(set(ports)) == 2 and all(9000 <= p < 9500 for p in ports)


def test_socket_bindable():
    with socket.socket() as s:
        s.bind(("localhost", 0))
        s.listen()
        busy = s.getsockname()[1]
        assert dist._is_socket_bindable("localhost", busy) is False
    assert dist._is_socket_bindable("no-such-host.invalid", 8000) is False
    with pytest.raises(TypeError):
        dist._is_socket_bindable(12345, 8000)


@pytest.fixture
def fake_ping(tmp_path, monkeypatch):
    """A ping on PATH that answers from the third call on, and logs its arguments."""
    log = tmp_path / "ping.log"
    script = tmp_path / "ping"
    script.write_text("#!/bin/sh\necho \"$@\" >> %s\n[ $(wc -l < %s) -ge 3 ]\n" % (log, log))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path) + os.pathsep + os.environ["PATH"])
    monkeypatch.setattr(dist.time, "sleep", lambda s: sleeps.append(s))
    sleeps = []
    return log, sleeps


def test_dist_init_waits_and_reports(fake_ping, monkeypatch, capsys):
    log, sleeps = fake_ping
    monkeypatch.delenv("MASTER_ADDR", raising=False)
    addr, port = dist.dist_init("-host.example.com", "12345", verbose=2.5)
    assert (addr, port) == ("-host.example.com", "12345") == (os.environ["MASTER_ADDR"], os.environ["MASTER_PORT"])
    assert sleeps == [2.5, 2.5]
    assert capsys.readouterr().out == "[+] dist_init = 2.5 sec\n[+] dist_init = 5.0 sec\n"
    # the address comes after "--": never read as an option
    assert log.read_text().splitlines()[0] == "-c 1 -- -host.example.com"


def test_dist_init_draws_a_port_and_is_silent(fake_ping, capsys):
    log, sleeps = fake_ping
    addr, port = dist.dist_init("203.0.113.9")
    assert sleeps == [10, 10] and capsys.readouterr().out == ""
    assert 7777 <= int(port) < 22222 and os.environ["MASTER_PORT"] == port


@pytest.mark.parametrize("addr, port, err", [
    ("127.0.0.1", 8080, TypeError),
    (1234, "8080", TypeError),
    ("127.0.0.1", "80x", ValueError),
    ("127.0.0.1", "70000", ValueError),
    ("127.0.0.1", "\u0661\u0662\u0663\u0664", ValueError),
    ("127.0.0.1", "\u00b2", ValueError),
    ("bad host", "8080", ValueError),
])
def test_dist_init_validates_before_writing(monkeypatch, addr, port, err):
    monkeypatch.setenv("MASTER_ADDR", "old")
    monkeypatch.setenv("MASTER_PORT", "1")
    with pytest.raises(err):
        dist.dist_init(addr, port)
    assert (os.environ["MASTER_ADDR"], os.environ["MASTER_PORT"]) == ("old", "1")


def test_dist_init_without_ping_fails_fast(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert dist.is_master_up("127.0.0.1") is False
    with pytest.raises(RuntimeError, match="ping"):
        dist.dist_init("127.0.0.1", "8080")


def test_is_master_up_real_ping():
    import shutil

    if shutil.which("ping") is None:
        pytest.skip("no ping program on this machine")
    assert dist.is_master_up("127.0.0.1") is True


def test_dist_end_needs_a_group():
    with pytest.raises((RuntimeError, ValueError)):
        dist.dist_end(True, None)


# ---- several processes on loopback ------------------------------------------------

def run_group(body, world_size, tmp_path, timeout=90):
    sys.path.insert(0, HERE)
    try:
        import _dist_workers
    finally:
        sys.path.remove(HERE)
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    port = dist.get_free_ports(1)[0]
    log_path = str(tmp_path / "order.log")
    procs = [ctx.Process(target=_dist_workers.run_rank, args=(r, world_size, port, body, log_path, q))
             for r in range(world_size)]
    for p in procs:
        p.start()
    results = {}
    deadline = time.time() + timeout
    try:
        while len(results) < world_size:
            rank, status, value = q.get(timeout=max(1, deadline - time.time()))
            assert status == "ok", "rank %d failed: %s" % (rank, value)
            results[rank] = value
    except queue_mod.Empty:
        pytest.fail("the group did not finish within %d s (deadlock?)" % timeout)
    finally:
        for p in procs:
            p.join(5)
            if p.is_alive():
                p.kill()
    return results, log_path


def test_collectives_in_a_group_of_four(tmp_path):
    res, log_path = run_group("collectives", 4, tmp_path)
    for r in range(4):
        out = res[r]["result"]
        # the mode switches with the group: local before and after, the group's inside
        assert res[r]["before"] == res[r]["after"] == (0, 1, True)
        assert (out["rank"], out["world"], out["master"]) == (r, 4, r == 0)
        assert out["reduce_-1"] == [10.0] * 3 and out["reduce_max"] == [4.0] * 3
        assert out["t_after"] == [r + 1.0] * 3
        for to in range(4):
            assert out["reduce_%d" % to] == ([10.0] * 3 if r == to else None)
            expected = [[k + 1.0] * 3 for k in range(4)]
            assert out["gather_%d" % to] == (expected if r == to else None)
            assert out["gather_object_%d" % to] == ([0, 10, 20, 30] if r == to else None)
        assert out["gather_-1"] == [[k + 1.0] * 3 for k in range(4)]
        assert out["gather_object_-1"] == [0, 10, 20, 30]
        assert out["bcast_1"] == {"from": 1} and out["bcast_none"] is None
        assert out["only"] == ("called" if r == 0 else None)
    uuids = {tuple(res[r]["result"]["uuid"]) for r in range(4)}
    assert len(uuids) == 1 and len(set(uuids.pop())) == 2
    with open(log_path) as f:
        lines = f.read().splitlines()
    assert lines == ["line of rank %d" % r for r in range(4)] + ["second line of rank %d" % r for r in range(4)]


def test_statistics_over_unequal_shares(tmp_path):
    res, _ = run_group("statistics", 2, tmp_path)
    for r in range(2):
        out = res[r]["result"]
        assert out["mean"] == pytest.approx(1.0) and out["std"] == pytest.approx(1.154701, abs=1e-6)
        assert out["ic"] == pytest.approx(1.0)
        assert out["ended"] == (False, False)
    assert res[0]["result"]["z"] == pytest.approx([-1.341641, -0.447214], abs=1e-6)
    assert res[1]["result"]["z"] == pytest.approx([0.447214, 1.341641], abs=1e-6)


def test_failing_ordered_call_does_not_hang(tmp_path):
    res, _ = run_group("failing_order", 3, tmp_path, timeout=60)
    assert [res[r]["result"] for r in range(3)] == ["fine", "raised: rank 1 fails", "fine"]


def test_interrupted_ordered_call_keeps_the_barriers_paired(tmp_path):
    res, _ = run_group("interrupted_order", 3, tmp_path, timeout=60)
    for r in range(3):
        assert res[r]["result"] == {"ordered": "interrupted" if r == 1 else "fine", "after": [0, 1, 2]}


# ---- example texts ----------------------------------------------------------------

@pytest.mark.parametrize("func, n_lines, n_chars", [(dist.code, 17, 543), (dist.code_dist_lgb, 80, 2469)])
def test_example_texts(func, n_lines, n_chars):
    import textwrap

    text = func()
    assert text == func() and len(text) == n_chars
    lines = text.split("\n")
    assert len(lines) == n_lines and lines[0] == "" and lines[-1] == "    " and not text.endswith("\n")
    compile(textwrap.dedent(text), func.__name__, "exec")
    with pytest.raises(TypeError):
        func(1)
    assert "ks.run_func(" in text and 'mode="lk"' in text and "dist_init(" in text


def test_lgb_text_layout():
    lines = dist.code_dist_lgb().split("\n")
    assert lines[78].endswith("print(\"SUCC\")    ")
    assert lines[7].startswith("def dist_lgb(rank, world_size, machine_list, X_train, y_train, X_valid, y_valid):")
    params = lines[17:36]
    assert params[0].strip() == "params = {" and params[-1] == "    }"
    assert "        # dist" in params
    assert all(line.startswith("        ") for line in params[1:-1] if line)


def test_teardown_keeps_what_it_is_not_asked_to_drop(tmp_path):
    res, _ = run_group("teardown", 2, tmp_path)
    for r in range(2):
        assert res[r]["result"] == {"kept": (True, "0"), "ended": (False, "0")}
