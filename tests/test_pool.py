"""The kernel pool: sized from the CPUs the process may use (its affinity mask and its
cgroup's CPU quota), as is every n_jobs <= 0 of the package."""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from kestrova import _kernels


def run_python(code, timeout=120, **kwargs):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to leave one out")
def test_the_pool_and_every_default_follow_the_affinity_mask():
    keep = sorted(os.sched_getaffinity(0))[:max(1, len(os.sched_getaffinity(0)) // 2)]
    code = f"""
import os
os.sched_setaffinity(0, {set(keep)!r})
import kestrova as ks
from kestrova import _kernels
from kestrova.core import Tabulon
from kestrova.util import npy, run
print(_kernels.usable_cpus(), _kernels.get_n_jobs(), ks.util.util.usable_cpus(), run._n_workers(-1, 999),
      Tabulon._n_workers(0), npy._n_pieces(-1, 1))
ks.set_numba_n_jobs(3)
print(ks.set_numba_n_jobs(-1))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.split("\n")[:2]
    assert first.split() == [str(len(keep))] * 6
    assert second == str(len(keep))


LIMITED_THREADS = """
import os, resource
import numpy as np, polars as pl
import kestrova as ks
from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master
{before}
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
# room for a few dozen thread stacks, not for thousands
resource.setrlimit(resource.RLIMIT_AS, (size + (300 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    ks.set_numba_n_jobs(5000)
except RuntimeError as e:
    print(e)
print(_kernels.get_n_jobs(), len(os.listdir("/proc/self/task")) - others + 1)
g = np.repeat(np.arange(40), 2000).astype(np.int32)
t = np.tile(np.arange(2000), 40).astype(np.int32)
x = np.random.default_rng(1).normal(size=len(g))
got = Cohortix_master(pl.DataFrame({{"g": g, "t": t, "x": x}}), ["g"], ["x"], "roll_sum", "t", 3, {{}}, {{}}, "T0.g",
                      {{}}, None)
want = x + np.where(t >= 1, np.roll(x, 1), 0) + np.where(t >= 2, np.roll(x, 2), 0)
print(np.allclose(got, want, rtol=1e-5, atol=1e-5))
"""


# Under the address or thread sanitizer a thread's own set-up (its alternate signal
# stack) may be the allocation that meets the limit, and the sanitizer then aborts the
# process before pthread_create can report anything.
@pytest.mark.skipif(re.search(r"lib[at]san", os.environ.get("LD_PRELOAD", "")) is not None,
                    reason="the sanitizer aborts the process where memory runs out")
@pytest.mark.parametrize("before, kept", [
    ("ks.set_numba_n_jobs(3)\nothers = len(os.listdir('/proc/self/task')) - 2", 3),
    ("others = len(os.listdir('/proc/self/task'))  # the pool starts on its first use", None)])
def test_asking_for_more_threads_than_the_system_starts(before, kept):
    # the pool keeps the size it had (3, or on its first use the default) and says so, in
    # place of aborting the process or counting threads it does not have
    r = run_python(LIMITED_THREADS.format(before=before), env=dict(os.environ, MALLOC_ARENA_MAX="1"))
    assert r.returncode == 0, r.stderr
    error, counts, right = r.stdout.strip().split("\n")
    kept = kept or _kernels.usable_cpus()
    assert re.fullmatch(r"cannot run the kernels on 5000 threads: the system started \d+ \(.+\); they keep %d"
                        % kept, error), error
    assert counts.split() == [str(kept), str(kept)]
    assert right == "True"


def test_thread_counts_past_what_an_int_holds():
    # any n <= 0 stands for the default, however far below; a count past 2**31 - 1 is refused
    # as one the system cannot start, and the count in force stays
    import kestrova as ks
    before = ks.set_numba_n_jobs(3)
    try:
        assert ks.set_numba_n_jobs(-2 ** 40) == _kernels.usable_cpus()
        ks.set_numba_n_jobs(3)
        with pytest.raises(RuntimeError, match=r"^cannot run the kernels on 1099511627776 threads: more than a "
                                               r"process can start; they keep 3$"):
            ks.set_numba_n_jobs(2 ** 40)
        assert _kernels.get_n_jobs() == 3
    finally:
        ks.set_numba_n_jobs(before)


def write(root, path, text):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def mountinfo(*mounts):
    return "".join("%d 1 0:%d %s %s rw - %s %s rw%s\n" % (30 + i, 30 + i, fs_root, point, fs, fs, opts)
                   for i, (fs_root, point, fs, opts) in enumerate(mounts))


@pytest.mark.parametrize("case, limit", [
    ("none", 0.0),
    ("v2 nested", 1.5),       # the parent's quota binds the child that has none
    ("v2 container", 3.0),    # the cgroup is the root of the mount
    ("v1", 2.5),
    ("v1 unlimited", 0.0),
    ("hybrid", 2.0),          # v1 cpu controller beside an empty v2 hierarchy
])
def test_cgroup_cpu_quota(tmp_path, case, limit):
    root = str(tmp_path)
    if case == "none":
        write(root, "/proc/self/mountinfo", mountinfo(("/", "/sys/fs/cgroup", "cgroup2", "")))
        write(root, "/proc/self/cgroup", "0::/user.slice\n")
        write(root, "/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n")
    elif case == "v2 nested":
        write(root, "/proc/self/mountinfo", mountinfo(("/", "/sys/fs/cgroup", "cgroup2", "")))
        write(root, "/proc/self/cgroup", "0::/a/b\n")
        write(root, "/sys/fs/cgroup/a/cpu.max", "150000 100000\n")
        write(root, "/sys/fs/cgroup/a/b/cpu.max", "max 100000\n")
    elif case == "v2 container":
        write(root, "/proc/self/mountinfo", mountinfo(("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "")))
        write(root, "/proc/self/cgroup", "0::/kubepods/pod1\n")
        write(root, "/sys/fs/cgroup/cpu.max", "300000 100000\n")
    elif case.startswith("v1") or case == "hybrid":
        mounts = [("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", ",cpu,cpuacct"),
                  ("/", "/sys/fs/cgroup/memory", "cgroup", ",memory")]
        if case == "hybrid":
            mounts.append(("/", "/sys/fs/cgroup/unified", "cgroup2", ""))
        write(root, "/proc/self/mountinfo", mountinfo(*mounts))
        write(root, "/proc/self/cgroup", "5:memory:/job\n4:cpu,cpuacct:/job\n0::/\n")
        quota = {"v1": "250000", "v1 unlimited": "-1", "hybrid": "200000"}[case]
        write(root, "/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", quota + "\n")
        write(root, "/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n")
        write(root, "/sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n")  # not the cpu hierarchy
        write(root, "/sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n")
    assert _kernels._cgroup_cpu_limit(root) == limit


def test_usable_cpus_is_within_the_affinity_mask():
    assert 1 <= _kernels.usable_cpus() <= len(os.sched_getaffinity(0))


INTERRUPTED_ROLL = r"""
import time
import numpy as np
import polars as pl
import kestrova as ks

ks.set_numba_n_jobs(1)
n = 6_000_000  # one group: a median over windows of a million rows takes seconds
dm = ks.Tabulon(pl.DataFrame({"g": np.zeros(n, np.int32), "t": np.arange(n, dtype=np.int32),
                              "x": np.random.default_rng(0).standard_normal(n).astype(np.float32)}))
t0 = time.perf_counter()
dm.fe_go(["roll(median, g, x, t, 1000000)"], verbose=0)
whole = time.perf_counter() - t0
columns = list(dm.df_dict["T0"].columns)
print("ready", flush=True)
t0 = time.perf_counter()
try:
    dm.fe_go(["roll(median, g, x, t, 999999)"], verbose=0)
    print("finished", flush=True)
except KeyboardInterrupt:
    stopped = time.perf_counter() - t0
    kept = list(dm.df_dict["T0"].columns) == columns
    small = ks.Tabulon(pl.DataFrame({"g": [0, 0, 1], "t": [1, 2, 3], "x": [1.0, 2.0, 3.0]}))
    small.fe_go(["roll(sum, g, x, t, 5)"], verbose=0)  # the pool still works
    print("interrupted", whole, stopped, kept, small.get_cols_numpy(["roll(sum, g, x, t, 5)"]).ravel().tolist(),
          flush=True)
"""


def test_ctrl_c_stops_a_long_kernel_and_stores_nothing():
    p = subprocess.Popen([sys.executable, "-c", INTERRUPTED_ROLL], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
    finally:
        p.kill()
    words = out.split(None, 3)
    assert words[0] == "interrupted", out + err
    whole, stopped = float(words[1]), float(words[2])
    # Stopped within a fraction of a second of the signal, long before the kernel's end.
    assert stopped < 0.5 + max(1.0, 0.25 * whole) and stopped < 0.75 * whole, (whole, stopped)
    assert words[3].strip() == "True [1.0, 3.0, 3.0]"  # nothing stored; the pool runs the next call
