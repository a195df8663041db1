"""Row-block evaluation of row-local operators on threads.

``run_rows(fn, args)`` returns ``fn(*args)``. When the arguments carry long numpy
arrays of one shape (an operator's operand columns), the rows are cut into blocks of
``BLOCK_ROWS``; ``fn`` runs on each block (so numpy's temporaries of one block stay in
cache) on as many threads as the kernels' pool has (numpy releases the interpreter lock
inside its loops; on a pool of one thread the caller runs every block), and every block
writes its slice of one result allocated once, in a recycled block of the kernels when
it holds numbers or booleans (its pages stay mapped from one result to the next). For
short columns ``fn`` runs on the whole arrays. Only operators whose every output row
depends on that row of the operands alone may be run this way: the caller decides.

The result is the whole-array result bit for bit: its type and trailing shape are those
of the first block's result, and a block whose result has another type or shape, or that
raises, abandons the blocks; ``fn`` then runs on the whole arrays, so the caller gets
what the plain call gives, its exception included. Arguments that are not numpy arrays
(numbers, texts) are handed to every block as they are. The threads are the runner's
(``kestrova.util.run.start_helpers``), kept for the process; a block never starts
blocks of its own: a call from inside a block runs whole. Relies on numpy and on the
kernels' thread count (``kestrova._kernels.get_n_jobs``).
"""
import ctypes
import os
import threading

import numpy as np

from ... import _kernels
from ...util.run import start_helpers

# Rows per block: long enough that the interpreter's part of each numpy call, and the
# threads' turns at the interpreter lock, stay small beside the loop itself; short
# enough that a block's operands and temporaries (1 MiB per float32 array) stay in the
# caches. Blocks of 2**16 rows ran at half the speed of these on 10**7 rows, 2**20 a
# little slower.
BLOCK_ROWS = 1 << 18
# Below this many rows the whole arrays are computed at once: the hand-over to the
# threads costs more than it saves. On one thread the blocks pay as well: the copy of a
# block, hot in cache, into a result whose pages are mapped already costs less than the
# fresh pages of a whole-array result.
MIN_ROWS = 1 << 19

_local = threading.local()
_scratch_kept = False

# The C library's allocator gives the operators' block temporaries back to the system
# as soon as the top of a thread's heap holds more free bytes than its trim threshold,
# which the temporaries of one block exceed: every block of every operator then faulted
# in and zeroed its pages anew, a quarter of the time of a typical operator. The
# thresholds below are the ones the allocator adopts by itself once a program frees a
# block of 32 MiB (its own ceiling): arrays of up to 32 MiB come from the heaps, and a
# heap keeps up to 64 MiB free at its top.
_MMAP_THRESHOLD = 32 << 20
_TRIM_THRESHOLD = 64 << 20
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3  # the allocator's option numbers


def _keep_scratch():
    """Fixes the allocator's thresholds as described above, once per process, where the
    C library is glibc."""
    global _scratch_kept
    if _scratch_kept:
        return
    _scratch_kept = True
    try:
        # no confstr (AttributeError) and an undefined value (None, whose missing
        # startswith raises AttributeError too) both mean: not glibc
        if not os.confstr("CS_GNU_LIBC_VERSION").startswith("glibc"):  # pyright: ignore[reportOptionalMemberAccess]
            return
    except (AttributeError, ValueError, OSError):
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    mallopt(_M_MMAP_THRESHOLD, _MMAP_THRESHOLD)
    mallopt(_M_TRIM_THRESHOLD, _TRIM_THRESHOLD)


def _forget_local():
    # A forked child starts with none of its parent's threads in a block.
    global _local
    _local = threading.local()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_local)


def _row_count(args):
    """The row count shared by the array arguments, or None when they cannot be cut
    into row blocks: no array, arrays of different shapes, array subclasses, or an
    argument that is neither a numpy array nor a plain scalar."""
    shape = None
    for a in args:
        if type(a) is np.ndarray:
            if a.ndim == 0:
                continue
            if shape is None:
                shape = a.shape
            elif a.shape != shape:
                return None
        elif not (a is None or isinstance(a, (bool, int, float, complex, str, bytes, np.generic))):
            return None
    return None if shape is None else shape[0]


def _cut(args, lo, hi):
    return [a[lo:hi] if type(a) is np.ndarray and a.ndim else a for a in args]


def _fits(part, out, rows):
    return (type(part) is np.ndarray and part.dtype == out.dtype
            and part.shape[0] == rows and part.shape[1:] == out.shape[1:])


class _Run:
    """One blocked evaluation: the blocks still to run, shared by the threads."""

    def __init__(self, fn, args, out, n, block, errors):
        self.fn, self.args, self.out = fn, args, out
        self.n, self.block, self.errors = n, block, errors
        self.next_block = iter(range(1, -(-n // block)))  # block 0 is done already
        self.failed = False

    def work(self):
        """Runs blocks until none is left or one has failed."""
        was_inside = getattr(_local, "inside", False)
        _local.inside = True
        try:
            with np.errstate(**self.errors):
                for i in self.next_block:
                    if self.failed:
                        break
                    lo = i * self.block
                    hi = min(lo + self.block, self.n)
                    part = self.fn(*_cut(self.args, lo, hi))
                    if not _fits(part, self.out, hi - lo):
                        self.failed = True
                        break
                    self.out[lo:hi] = part
        except Exception:
            # the caller computes the whole arrays again, which raises this error itself
            self.failed = True
        finally:
            _local.inside = was_inside


def run_rows(fn, args):
    """``fn(*args)``, computed by row blocks on threads when the array arguments are
    long enough (see the module's description); the result and any exception are those
    of the whole-array call."""
    n = _row_count(args)
    n_jobs = _kernels.get_n_jobs()
    block = max(1, int(BLOCK_ROWS))
    if n is None or n < MIN_ROWS or n <= block or getattr(_local, "inside", False):
        return fn(*args)
    _keep_scratch()
    first = _first_block(fn, args, block)
    if first is None:
        return fn(*args)
    out = _result((n,) + first.shape[1:], first.dtype)
    out[:block] = first
    del first
    # the caller's floating-point error handling holds in every thread
    run = _Run(fn, args, out, n, block, dict(np.geterr(), call=np.geterrcall()))
    n_blocks = -(-n // block)
    helpers = min(n_jobs, n_blocks - 1) - 1
    # a helper taken up only once the caller is done finds no block left and does
    # nothing; one that runs is waited for, since it writes into ``out``
    helpers = start_helpers(run.work, helpers)
    try:
        run.work()
    except BaseException:
        run.failed = True  # an interrupt: the helpers stop at their next block
        raise
    finally:
        helpers.close()
    # No helper touches the run any more: nothing of it may keep the result, or its
    # block, alive after the caller lets go of it. (While the run works, ``out`` is the
    # result array, the type the checker gives it; the None is set only here, after.)
    run.fn = run.args = run.out = None  # pyright: ignore[reportAttributeAccessIssue]
    if run.failed:
        del out, run
        return fn(*args)
    return out


def _result(shape, dtype):
    """An uninitialised array for the whole result. Numbers and booleans take a recycled
    block of the kernels, whose pages stay mapped from one result to the next: a fresh
    array of a long column costs the faulting in and zeroing of every page, often more
    than the operator itself."""
    if dtype.kind in "biufc" and not dtype.hasobject and dtype.isnative:
        return _kernels._result_array(shape, dtype)
    return np.empty(shape, dtype)


def _first_block(fn, args, block):
    """The result of the first block, or None when that block raised or did not give
    one array row per operand row."""
    was_inside = getattr(_local, "inside", False)
    _local.inside = True
    try:
        part = fn(*_cut(args, 0, block))
    except Exception:
        return None
    finally:
        _local.inside = was_inside
    if type(part) is not np.ndarray or part.ndim == 0 or part.shape[0] != block:
        return None
    return part
