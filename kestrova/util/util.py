"""Small helpers shared across the package: the stage timer, coloured text, memory
reports, row ranges, value codes, the kernel thread count and the container dump.

Relies on numpy, psutil (current memory) and, for the dump, polars' parquet writer
and json. Value codes (``ks_hash``) are the first 15 hexadecimal digits of the MD5
digest of the value's text, read as an int: stable across processes and machines.
"""
import datetime
import hashlib
import json
import os
import re
import resource
import time

import numpy as np

_TIMER_LAST = [None]


def TIMER(s=""):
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


def s_blue(x):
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


def set_numba_n_jobs(n=-1):
    """Set the thread count of the compiled kernels for the rest of the process.

    Parameters
    ----------
    n : int, default -1
        Threads; n <= 0 means one per CPU the process may use (``usable_cpus()``).

    Returns
    -------
    int
        The thread count now in force.
    """
    from .. import _kernels

    _kernels.set_n_jobs(int(n))
    return _kernels.get_n_jobs()


def usable_cpus():
    """The CPUs this process may use: those of its affinity mask (``taskset``), at most the
    CPU time its cgroups allow (a container's quota, rounded up), at least 1. It is what
    every ``n_jobs <= 0`` of the package stands for."""
    from .. import _kernels

    return _kernels.usable_cpus()


def get_numba_n_jobs():
    """The thread count of the compiled kernels now in force (an int)."""
    from .. import _kernels

    return _kernels.get_n_jobs()


def dict_2_str(d):
    """A one-line text "k1=v1, k2=v2" of a dictionary, keys in insertion order.

    Parameters
    ----------
    d : mapping

    Returns
    -------
    str
    """
    return ", ".join("%s=%s" % (k, v) for k, v in dict(d).items())


def get_p1p2_list(n, k, method="tail"):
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


def get_mem_cur():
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


def get_mem_max():
    """Print and return the peak resident memory of this process so far.

    Returns
    -------
    int
        Bytes.
    """
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux reports KiB
    print("[+] mem_max = %.3f GiB" % (peak / _GIB))
    return peak


def ks_hash(value):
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


def dump_dm(dm, path, drop=True, method="parquet"):
    """Write a container into the directory ``path``.

    One parquet file per frame, the masks as one parquet file of bool columns, and
    ``registry.json`` with the frame file names, the definition registries, the
    fitted parameters, the value-code tables (as [key, code] pairs) and the feature
    times. The group-index caches are not written (they are rebuilt on use).

    The new dump is written beside the old one, into a hidden directory inside
    ``path``, and moves into place only once every file is written; a dump that
    fails leaves an earlier dump in ``path`` as it was. ``registry.json`` moves last,
    so a directory holding it holds a complete dump.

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
    import shutil
    import tempfile

    path = os.fspath(path)
    os.makedirs(path, exist_ok=True)
    registry_path = os.path.join(path, _DUMP_REGISTRY)
    if os.path.exists(registry_path) and not drop:
        raise FileExistsError("dump_dm: %s already holds a dump (pass drop=True to replace it)" % path)
    staging = tempfile.mkdtemp(prefix=".dump-", dir=path)
    try:
        written = _write_dump(dm, staging)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    # The new dump is complete: the old one goes, the new one takes its place.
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
    shutil.rmtree(staging, ignore_errors=True)
    return registry_path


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
