"""An interrupted container dump: one SIGINT gives one KeyboardInterrupt and leaves no
staging directory; what a killed dump left is removed by the next dump, unless a dump
still running holds it."""
import fcntl
import os
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl

import kestrova as ks

# The writer of the frame library gets the SIGINT while it writes: the hook keeps it
# writing until the interrupt comes, wherever the signal lands.
_INTERRUPTED_DUMP = textwrap.dedent("""
    import os, signal, sys, threading
    import numpy as np, polars as pl
    import kestrova as ks
    dm = ks.Tabulon(pl.DataFrame({"a": np.random.rand(500_000), "b": np.random.rand(500_000)}))
    dm.set_mask(np.ones(500_000, bool), "m")
    write = pl.DataFrame.write_parquet
    def writing_until_interrupted(self, file, *args, **kwargs):
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        while True:
            write(self, file, *args, **kwargs)
    pl.DataFrame.write_parquet = writing_until_interrupted
    dm.dump(sys.argv[1])
""")


def test_one_interrupt_one_keyboard_interrupt_and_no_staging_left(tmp_path):
    target = tmp_path / "dump"
    old = ks.Tabulon(pl.DataFrame({"x": [1.0, 2.0]}))
    old.dump(target)
    before = sorted(os.listdir(target))
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED_DUMP, str(target)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode != 0
    lines = run.stderr.splitlines()
    assert lines[-1] == "KeyboardInterrupt", run.stderr[-2000:]
    assert lines.count("KeyboardInterrupt") == 1 and "During handling" not in run.stderr, run.stderr[-2000:]
    assert sorted(os.listdir(target)) == before  # the earlier dump as it was, nothing hidden beside it
    old.dump(target)


# The interrupt comes while the finished dump moves into place: it waits until every
# file has moved.
_INTERRUPTED_MOVE = textwrap.dedent("""
    import os, signal, sys
    import polars as pl
    import kestrova as ks
    replace = os.replace
    def interrupted(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)
        return replace(*args, **kwargs)
    os.replace = interrupted
    ks.Tabulon(pl.DataFrame({"y": [3.0, 4.0, 5.0]})).dump(sys.argv[1])
""")


def test_an_interrupt_while_the_dump_moves_into_place_waits_for_all_of_it(tmp_path):
    ks.Tabulon(pl.DataFrame({"x": [1.0, 2.0]})).dump(tmp_path)
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED_MOVE, str(tmp_path)], capture_output=True, text=True,
                         timeout=120)
    lines = run.stderr.splitlines()
    assert run.returncode != 0 and lines[-1] == "KeyboardInterrupt" and lines.count("KeyboardInterrupt") == 1
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".dump-")]
    frame = pl.read_parquet(tmp_path / "frame_0000.parquet")
    assert frame.columns == ["y"] and frame["y"].to_list() == [3.0, 4.0, 5.0]


def test_leftovers_of_killed_dumps_go_at_the_next_dump(tmp_path):
    left = tmp_path / ".dump-k1ll3d"
    left.mkdir()
    (left / "frame_0000.parquet").write_bytes(b"\0" * 4096)
    running = tmp_path / ".dump-running"
    running.mkdir()
    fd = os.open(running, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # as a dump still writing holds it
        ks.Tabulon(pl.DataFrame({"x": np.arange(3.0)})).dump(tmp_path)
        names = set(os.listdir(tmp_path))
        assert ".dump-k1ll3d" not in names and ".dump-running" in names
        assert not [n for n in names if n.startswith(".dump-") and n != ".dump-running"]
        assert "registry.json" in names
    finally:
        os.close(fd)
