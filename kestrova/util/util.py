"""Small helpers shared across the package: the stage timer, coloured text, memory
reports, row ranges, value codes, the kernel thread count and the container dump."""
import json
import os
import sys
import time

import numpy as np

_TIMER_LAST = [None]


def TIMER(s=""):
    """Print the stage label with the seconds since the previous stage."""
    now = time.time()
    last = _TIMER_LAST[0]
    _TIMER_LAST[0] = now
    dt = 0.0 if last is None else now - last
    print("[TIMER] %s | %.4f sec" % (s, dt))
    return dt


def s_blue(x):
    """The text of ``x`` in ANSI blue."""
    return "\033[34m%s\033[0m" % (x,)


def set_numba_n_jobs(n=-1):
    """Thread count of the compiled kernels for the rest of the process (n <= 0: every core)."""
    from .. import _kernels

    _kernels.set_n_jobs(int(n))
    return _kernels.get_n_jobs()


def get_numba_n_jobs():
    from .. import _kernels

    return _kernels.get_n_jobs()


def dict_2_str(d):
    """A one-line text of a dictionary (keys in insertion order)."""
    return ", ".join("%s=%s" % (k, v) for k, v in dict(d).items())


def get_p1p2_list(n, k, method="tail"):
    """``k`` half-open row ranges covering 0..n. "tail": every range has n // k rows and
    the last one takes the rest; "even": sizes differ by at most one row."""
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
