"""Small helpers shared across the package: the stage timer, coloured text, memory
reports, row ranges, value codes, the kernel thread count and the container dump.

Relies on numpy, psutil (current memory) and, for the dump, polars' parquet writer
and json. Value codes (``ks_hash``) are the first 15 hexadecimal digits of the MD5
digest of the value's text, read as an int: stable across processes and machines.
"""
from __future__ import annotations

import datetime
import hashlib
import json
import os
import re
import resource
import time
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from typing import Any, Mapping

    from .._typing import PathLike
    from ..core.Tabulon import Tabulon

_TIMER_LAST: list[float | None] = [None]


def TIMER(s: str = "") -> float:
    """Print the stage label and the seconds since the previous call.

    Parameters
    ----------
    s : str, default ""
        The stage label, printed as "[TIMER] <s> | <seconds> sec".

    Returns
    -------
    float
        The seconds since the previous call (0.0 on the first).
    """
    now = time.time()
    last = _TIMER_LAST[0]
    _TIMER_LAST[0] = now
    dt = 0.0 if last is None else now - last
    print("[TIMER] %s | %.4f sec" % (s, dt))
    return dt


def s_blue(x: object) -> str:
    """The text of ``x`` wrapped in the ANSI codes for blue.

    Parameters
    ----------
    x : object
        Anything; its ``str`` is used.

    Returns
    -------
    str
    """
    return "\033[34m%s\033[0m" % (x,)


_MAX_THREADS = 2**31 - 1


def set_numba_n_jobs(n: int = -1) -> int:
    """Set the thread count of the compiled kernels for the rest of the process.

    Parameters
    ----------
    n : int, default -1
        Threads; n <= 0 means one per CPU the process may use (``usable_cpus()``).

    Returns
    -------
    int
        The thread count now in force.

    Raises
    ------
    RuntimeError
        Where the system starts fewer threads than asked (a limit on the process's threads
        or memory): the message gives the count it started, and the count in force before
        the call stays. A count past 2**31 - 1 is refused so before any thread starts.
    """
    from .. import _kernels

    n = int(n)
    if n > _MAX_THREADS:  # past what the kernels' count holds: no process starts that many
        raise RuntimeError("cannot run the kernels on %d threads: more than a process can start; they keep %d"
                           % (n, _kernels.get_n_jobs()))
    _kernels.set_n_jobs(max(n, 0))  # any n <= 0 stands for the default
    return _kernels.get_n_jobs()


def usable_cpus() -> int:
    """The CPUs this process may use: those of its affinity mask (``taskset``), at most the
    CPU time its cgroups allow (a container's quota, rounded up), at least 1. It is what
    every ``n_jobs <= 0`` of the package stands for."""
    from .. import _kernels

    return _kernels.usable_cpus()


def get_numba_n_jobs() -> int:
    """The thread count of the compiled kernels now in force (an int)."""
    from .. import _kernels

    return _kernels.get_n_jobs()


def dict_2_str(d: Mapping[Any, Any]) -> str:
    """A one-line text "k1=v1, k2=v2" of a dictionary, keys in insertion order.

    Parameters
    ----------
    d : mapping

    Returns
    -------
    str
    """
    return ", ".join("%s=%s" % (k, v) for k, v in dict(d).items())


def get_p1p2_list(n: int, k: int, method: str = "tail") -> list[tuple[int, int]]:
    """``k`` half-open row ranges that cover 0 .. n - 1 once, in order.

    Parameters
    ----------
    n : int
        Rows, n >= 0.
    k : int
        Ranges, k >= 1; some are empty when k > n.
    method : {"tail", "even"}, default "tail"
        "tail": n // k rows each, the last range takes the rest; "even": sizes
        differ by at most one row.

    Returns
    -------
    list of (int, int)

    Raises
    ------
    ValueError
        n < 0, k < 1 or an unknown method.
    """
    n = int(n)
    k = int(k)
    if n < 0 or k < 1:
        raise ValueError("get_p1p2_list: need n >= 0 and k >= 1, got n=%d, k=%d" % (n, k))
    if method == "tail":
        step = n // k
        return [(i * step, (i + 1) * step if i < k - 1 else n) for i in range(k)]
    if method == "even":
        return [(n * i // k, n * (i + 1) // k) for i in range(k)]
    raise ValueError("get_p1p2_list: unknown method %r" % (method,))


_GIB = float(1 << 30)


def get_mem_cur() -> int:
    """Print and return the resident memory of this process now.

    Returns
    -------
    int
        Bytes; the printed line also gives the machine's used and total memory.
    """
    import psutil

    rss = psutil.Process().memory_info().rss
    vm = psutil.virtual_memory()
    print("[+] mem_cur = %.3f GiB (machine: used = %.3f GiB, total = %.3f GiB)" % (rss / _GIB, vm.used / _GIB,
                                                                                   vm.total / _GIB))
    return rss


def get_mem_max() -> int:
    """Print and return the peak resident memory of this process so far.

    Returns
    -------
    int
        Bytes.
    """
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux reports KiB
    print("[+] mem_max = %.3f GiB" % (peak / _GIB))
    return peak


def ks_hash(value: object) -> int:
    """The code of one value: stable across processes and machines.

    Parameters
    ----------
    value : object
        Any value; its ``str`` is hashed.

    Returns
    -------
    int
        The first 15 hexadecimal digits of the MD5 of ``str(value)``, in [0, 2**60).
    """
    return int(hashlib.md5(str(value).encode("utf-8")).hexdigest()[:15], 16)


_DUMP_REGISTRY = "registry.json"
_DUMP_MASKS = "masks.parquet"
_DUMP_FRAME = "frame_%04d.parquet"  # frame names such as "T0.x<di__ ii>" make poor file names
_DUMP_FILE_RE = re.compile(r"(?:frame_[0-9]{4,}|masks)\.parquet\Z")


def _json_value(x):
    """JSON form of the values the registries hold (numpy scalars and arrays, dates)."""
    if isinstance(x, np.generic):
        return x.item()
    if isinstance(x, np.ndarray):
        return x.tolist()
    if isinstance(x, (datetime.date, datetime.datetime, datetime.time)):
        return x.isoformat()
    return str(x)


def _pairs(d):
    """A dictionary with keys of any type, as a list of [key, value] pairs."""
    return [[k, v] for k, v in d.items()]


def dump_dm(dm: Tabulon, path: PathLike, drop: bool = True, method: str = "parquet") -> str:
    """Write a container into the directory ``path``.

    One parquet file per frame, the masks as one parquet file of bool columns, and
    ``registry.json`` with the frame file names, the definition registries, the
    fitted parameters, the value-code tables (as [key, code] pairs) and the feature
    times. The group-index caches are not written (they are rebuilt on use).

    The new dump is written beside the old one, into a hidden directory inside
    ``path``, and moves into place only once every file is written; a dump that
    fails leaves an earlier dump in ``path`` as it was. ``registry.json`` moves last,
    so a directory holding it holds a complete dump. A failed or interrupted dump
    removes its hidden directory on the way out (one interrupt raises one
    KeyboardInterrupt); what a killed one left is removed by the next dump into ``path``.

    Parameters
    ----------
    dm : Tabulon
        The container to write.
    path : str or os.PathLike
        The directory; created when missing. Files that are not a dump's own stay.
    drop : bool, default True
        Replace an earlier dump in ``path``; False refuses when there is one.
    method : str, default "parquet"
        The only format known.

    Returns
    -------
    str
        The path of ``registry.json``.

    Raises
    ------
    ValueError
        An unknown ``method``.
    FileExistsError
        ``path`` holds a dump and ``drop`` is false.
    polars.exceptions.ShapeError
        Masks of unequal length (they share one file); the old dump stays.
    """
    if method != "parquet":
        raise ValueError("dump_dm: unknown method %r (only 'parquet')" % (method,))
    path = os.fsdecode(os.fspath(path))  # the dump's file names are texts: a bytes path is decoded
    os.makedirs(path, exist_ok=True)
    registry_path = os.path.join(path, _DUMP_REGISTRY)
    if os.path.exists(registry_path) and not drop:
        raise FileExistsError("dump_dm: %s already holds a dump (pass drop=True to replace it)" % path)
    _remove_dump_leftovers(path)
    staging, lock_fd = _open_staging(path)
    try:
        with _interrupt_held() as held:
            written = _write_dump(dm, staging)
            # The new dump is complete: the old one goes and the new one takes its place,
            # all of it, before an interrupt that comes meanwhile is raised.
            held.defer()
            _replace_dump(path, staging, written, registry_path)
            held.raise_deferred()
    except BaseException:
        _close_staging_through_interrupts(staging, lock_fd)
        raise
    _close_staging(staging, lock_fd)
    return registry_path


# Staging directories of dumps: ".dump-" and a random part. One is made under the name
# ".dump-new-..." and renamed once its maker holds its lock, so that no other dump ever
# sees one unlocked while it is in use; a dump killed before the rename leaves an empty
# directory of that name, which nothing needs to remove.
_STAGING_PREFIX = ".dump-"
_STAGING_NEW = ".dump-new-"


def _open_staging(path):
    """(staging directory inside ``path``, descriptor holding its lock)."""
    import fcntl
    import tempfile

    made = tempfile.mkdtemp(prefix=_STAGING_NEW, dir=path)
    fd = os.open(made, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        staging = os.path.join(path, _STAGING_PREFIX + os.path.basename(made)[len(_STAGING_NEW):])
        os.rename(made, staging)
    except BaseException:
        os.close(fd)
        os.rmdir(made)
        raise
    return staging, fd


def _close_staging(staging, fd):
    """Removes the staging directory and lets its lock go; done again, it does nothing more."""
    import shutil

    shutil.rmtree(staging, ignore_errors=True)
    try:
        os.close(fd)
    except OSError:
        pass


def _remove_dump_leftovers(path):
    """Removes the staging directories that interrupted or killed dumps left in ``path``;
    one whose lock is held belongs to a dump still running and stays."""
    import fcntl
    import shutil

    for name in os.listdir(path):
        if not name.startswith(_STAGING_PREFIX) or name.startswith(_STAGING_NEW):
            continue
        stage = os.path.join(path, name)
        if os.path.islink(stage) or not os.path.isdir(stage):
            continue
        try:
            fd = os.open(stage, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        try:
            shutil.rmtree(stage, ignore_errors=True)
        finally:
            os.close(fd)


class _interrupt_held:
    """One SIGINT, one KeyboardInterrupt inside the block: the first interrupt raises it
    (wherever it comes, the frame library's writer passing it on) and any later one is
    dropped until the block is left, so that the interpreter's own report of the same
    interrupt, taken after the writer's, raises nothing more. In a thread other than the
    main one, where no handler can be set, or under a handler of the caller's, the block
    runs as it is."""

    def __enter__(self):
        import signal
        import threading

        self.caught = []
        self.previous = None
        self.deferring = self.raised = False
        # only the interpreter's own handler is stood in for: an interrupt ignored, or
        # handled by the caller's own handler, stays so
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self.previous = signal.signal(signal.SIGINT, self._on_interrupt)
        return self

    def _on_interrupt(self, signum, frame):
        first = not self.caught
        self.caught.append(signum)
        if first and not self.deferring:
            self.raised = True
            raise KeyboardInterrupt

    def defer(self):
        """From here on the first interrupt waits for ``raise_deferred``."""
        self.deferring = True

    def raise_deferred(self):
        self.deferring = False
        if self.caught and not self.raised:
            self.raised = True
            raise KeyboardInterrupt

    def __exit__(self, exc_type, exc, tb):
        import signal

        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
        return False


def _close_staging_through_interrupts(staging, fd):
    """``_close_staging`` on the way out of a failed dump, finished even when another
    interrupt comes meanwhile (the first is already on its way)."""
    for _ in range(8):
        try:
            _close_staging(staging, fd)
            return
        except KeyboardInterrupt:
            continue


def _replace_dump(path, staging, written, registry_path):
    if os.path.exists(registry_path):
        try:
            with open(registry_path) as f:
                old = json.load(f)
        except ValueError:
            old = {}
        os.remove(registry_path)
        old_files = list(old.get("frames", {}).values()) if isinstance(old.get("frames"), dict) else []
        for name in old_files + [old.get("masks_file")]:
            # Only files a dump writes, by their own names: the old registry is read
            # from disk and must not steer a removal outside the directory.
            if isinstance(name, str) and _DUMP_FILE_RE.match(name) and os.path.exists(os.path.join(path, name)):
                os.remove(os.path.join(path, name))
    for name in written:
        os.replace(os.path.join(staging, name), os.path.join(path, name))
    os.replace(os.path.join(staging, _DUMP_REGISTRY), registry_path)


def _write_dump(dm, path):
    """Writes every file of a dump of ``dm`` into the empty directory ``path``, the
    registry last; returns the names of the data files."""
    import polars as pl

    frames = {}
    for i, (name, df) in enumerate(dm.df_dict.items()):
        file_name = _DUMP_FRAME % i
        df.write_parquet(os.path.join(path, file_name))
        frames[name] = file_name

    masks_file = None
    mask_DICT = dm.masker.mask_DICT
    if mask_DICT:
        masks_file = _DUMP_MASKS
        pl.DataFrame({name: np.asarray(m, dtype=bool).ravel() for name, m in mask_DICT.items()}).write_parquet(
            os.path.join(path, masks_file))

    namer = dm.namer
    registry = {
        "frames": frames,
        "masks_file": masks_file,
        "masks": list(mask_DICT),
        "namer": {
            "keep_space": getattr(namer, "keep_space", True),
            "name_exist": namer.name_exist,
            "name_dict_all": namer.name_dict_all,
            "name_dict_last": getattr(namer, "name_dict_last", {}),
            "fe_list_all": namer.fe_list_all,
            "fe_list_last": getattr(namer, "fe_list_last", []),
        },
        "scale_DICT": dm.scaler.scale_DICT,
        "k2v_DICT": {key: _pairs(d) for key, d in dm.hasher.k2v_DICT.items()},
        "v2k_DICT": {key: _pairs(d) for key, d in dm.hasher.v2k_DICT.items()},
        "time_dict": getattr(dm, "time_dict", {}),
        "time_list": list(getattr(dm, "time_list", [])),
    }
    text = json.dumps(registry, default=_json_value)
    with open(os.path.join(path, _DUMP_REGISTRY), "w") as f:
        f.write(text)
    return list(frames.values()) + ([masks_file] if masks_file else [])
