"""The kernel pool: sized from the CPUs the process may use (its affinity mask and its
cgroup's CPU quota), as is every n_jobs <= 0 of the package."""
import os
import subprocess
import sys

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
