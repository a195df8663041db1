"""The parallel runner: cut work into pieces and run them on workers.

``get_aks(n, k)`` cuts 0..n into about k half-open pieces. ``run_func`` runs a
function on every piece: mode "sm" on a pool of threads that share the caller's
memory (the kernels release the GIL), mode "lk" one process per (args, kwargs)
pair, all at once (forked, so functions that the calling script defines and the
environment reach them; torch, when loaded, runs one thread in each). The threads of
mode "sm" are kept for the process and shared by every call; the caller runs pieces
too, and a call made from inside a piece runs its pieces on that thread. Results come
back in piece order. In mode "sm", when pieces fail, the others still finish and the
first error (in piece order) is raised in the caller. In mode "lk" the first worker
to fail (an error, or an exit without a result) ends the others at once and its error
is raised: they may be waiting for it at a rendezvous that would never complete.
"""
from __future__ import annotations

import multiprocessing as mp
import multiprocessing.connection as mp_connection
import os
import queue
import sys
import threading
import time
import traceback
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Any, Callable, Iterable

from .util import usable_cpus


def _n_workers(n_jobs, n_tasks):
    n_jobs = int(n_jobs)
    if n_jobs <= 0:
        n_jobs = usable_cpus()
    return max(1, min(n_jobs, max(n_tasks, 1)))


def get_aks(n: int, k: int) -> list[tuple[int, int]]:
    """Half-open pieces (p1, p2), ascending and disjoint, covering 0..n exactly once.

    ``k`` pieces are made (some may be empty when n < k)."""
    n = int(n)
    k = int(k)
    if n < 0:
        raise ValueError("get_aks: n must be >= 0, got %d" % n)
    if k < 1:
        raise ValueError("get_aks: k must be >= 1, got %d" % k)
    return [(n * i // k, n * (i + 1) // k) for i in range(k)]


class _Call:
    """One call of mode "sm": its pieces, handed out one at a time to the threads that
    run them, and what each piece gave."""

    def __init__(self, func: Callable[[int, int], Any], aks: list[tuple[int, int]]) -> None:
        self.func, self.aks = func, aks
        self.results: list[Any] = [None] * len(aks)
        self.errors: list[BaseException | None] = [None] * len(aks)
        self.lock = threading.Lock()
        self.next_piece = 0
        self.stopped = False  # the caller was interrupted: no piece starts any more

    def _take(self):
        with self.lock:
            if self.stopped or self.next_piece >= len(self.aks):
                return None
            i = self.next_piece
            self.next_piece += 1
            return i

    def run_pieces(self, catch: type[BaseException] = Exception) -> None:
        """Runs pieces until none is left; an error of the kinds ``catch`` names is kept
        for its piece and the next piece runs (the caller's thread lets an interrupt
        through, the pool's threads keep everything for the caller)."""
        prev = getattr(_local, "in_piece", False)
        _local.in_piece = True
        try:
            while True:
                i = self._take()
                if i is None:
                    return
                p1, p2 = self.aks[i]
                try:
                    self.results[i] = self.func(p1, p2)
                except catch as err:  # raised again in the caller, in piece order
                    self.errors[i] = err
        finally:
            _local.in_piece = prev

    def helper(self):
        self.run_pieces(BaseException)


class Helpers:
    """The helpers of one call on the runner's threads (``start_helpers``). A helper that
    a thread takes up only after ``close`` does nothing: the caller has done the work
    itself. ``close`` waits for the helpers that did start, which may still write into the
    caller's arrays; it never waits for a thread busy with other work, so a call made
    from inside another call's work cannot wait for itself."""

    def __init__(self, fn: Callable[[], object]) -> None:
        self.fn: Callable[[], object] | None = fn
        self.lock = threading.Lock()
        self.active = 0
        self.closed = False
        self.idle = threading.Event()
        self.idle.set()

    def run(self):
        """Runs the call's ``fn`` once on this thread, unless the call is closed."""
        with self.lock:
            fn = self.fn
            if self.closed or fn is None:  # (fn goes when the call closes)
                return
            self.active += 1
            self.idle.clear()
        try:
            fn()
        finally:
            with self.lock:
                self.active -= 1
                if self.active == 0:
                    self.idle.set()

    def close(self):
        """No helper starts any more; waits for those that started to end."""
        with self.lock:
            self.closed = True
            self.fn = None  # nothing of the call stays with a helper taken up later
        self.idle.wait()


def start_helpers(fn, n):
    """Hands ``fn`` to ``n`` of the runner's threads, each to run it once, and returns the
    ``Helpers`` whose ``close()`` the caller calls when its own share of the work is done.
    ``fn`` takes its work from a store shared with the caller and keeps its own errors."""
    helpers = Helpers(fn)
    if n > 0:
        _pool().start([helpers.run] * n)
    return helpers


class _Threads:
    """The runner's threads, kept for the life of the process: a call hands them its
    pieces instead of starting threads of its own, which cost a few milliseconds a call.
    The pool starts with as many threads as the process may use CPUs and grows when a
    call asks for more; the threads never end (they wait on an empty queue)."""

    def __init__(self):
        self.tasks = queue.SimpleQueue()
        self.n_threads = 0
        self.lock = threading.Lock()
        self.usable = usable_cpus()

    def _work(self):
        while True:
            task = self.tasks.get()
            try:
                task()
            except BaseException:  # a task keeps its own errors; the thread must live on
                pass
            # A waiting thread must hold nothing of the call it ran: its pieces' results
            # and arrays belong to the caller alone once the call has returned.
            del task

    def start(self, tasks):
        with self.lock:
            want = max(len(tasks), self.usable - 1)
            while self.n_threads < want:
                threading.Thread(target=self._work, name="kestrova-run-%d" % self.n_threads, daemon=True).start()
                self.n_threads += 1
        for task in tasks:
            self.tasks.put(task)


_local = threading.local()
_threads = None
_threads_lock = threading.Lock()


def _forget_threads():
    # A forked child has none of its parent's threads: it starts its own on first use.
    global _threads, _threads_lock, _local
    _threads = None
    _threads_lock = threading.Lock()
    _local = threading.local()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_threads)


def _pool():
    global _threads
    with _threads_lock:
        if _threads is None:
            _threads = _Threads()
        return _threads


def _pieces(aks, mode, shape, take):
    """The pieces of ``aks`` as ``take(a, b)`` makes them of each pair, or a TypeError that
    names the first piece that is no such pair."""
    out = []
    for i, piece in enumerate(aks):
        try:
            a, b = piece
            out.append(take(a, b))
        except (TypeError, ValueError):
            raise TypeError("run_func(mode=%r): piece %d is %r, not %s" % (mode, i, piece, shape)) from None
    return out


def _run_sm(func, aks, n_jobs):
    aks = _pieces(aks, "sm", "a (p1, p2) pair", lambda p1, p2: (p1, p2))
    if not aks:
        return []
    n_workers = _n_workers(n_jobs, len(aks))
    # A call from inside a running piece runs its pieces on the calling thread: the
    # pool's threads may all be busy with the outer call's pieces, waiting for them
    # would never end.
    if getattr(_local, "in_piece", False):
        n_workers = 1
    call = _Call(func, aks)
    helpers = start_helpers(call.helper, n_workers - 1)
    # The caller runs pieces too, so a call of one worker starts no thread at all.
    try:
        call.run_pieces()
    except BaseException:
        # An interrupt in the caller: no further piece starts, the running ones finish
        # (they write into the caller's arrays), then the interrupt goes on.
        with call.lock:
            call.stopped = True
        helpers.close()
        raise
    helpers.close()
    for err in call.errors:
        if err is not None:
            raise err
    return call.results


def _lk_worker(func, args, kwargs, conn):
    try:
        # A forked child inherits torch's OpenMP pool as a stale copy: once the parent
        # has run multi-threaded torch work, the child's first parallel operation never
        # returns. One thread per worker (as distributed launchers set it) avoids that
        # pool; the workers run side by side anyway.
        torch = sys.modules.get("torch")
        if torch is not None:
            torch.set_num_threads(1)
        result = func(*args, **kwargs)
        conn.send((True, result))
    except BaseException as err:  # reported to the parent, which raises it
        try:
            conn.send((False, (err, traceback.format_exc())))
        except Exception:
            conn.send((False, (RuntimeError(repr(err)), traceback.format_exc())))
    finally:
        conn.close()


class WorkerError(RuntimeError):
    """A worker process of ``run_func(mode="lk")`` failed or died."""


# Seconds a worker gets to leave after SIGTERM before it is killed.
_TERM_GRACE = 2.0
# Seconds between two looks at the workers that have not answered yet.
_EXIT_POLL = 0.2


def _end_workers(procs):
    for p in procs:
        if p.is_alive():
            p.terminate()
    deadline = time.monotonic() + _TERM_GRACE
    for p in procs:
        p.join(max(0.0, deadline - time.monotonic()))
        if p.is_alive():
            p.kill()
            p.join()


def _no_result(i, proc):
    return (False, (WorkerError("worker %d (pid %s) ended without a result, exit code %s"
                                % (i, proc.pid, proc.exitcode)), ""))


def _receive(conn, proc, i):
    """The (ok, value) pair a worker sent, or a failure when it ended without one."""
    try:
        outcome = conn.recv()
    except EOFError:
        proc.join(_TERM_GRACE)  # for its exit code
        outcome = _no_result(i, proc)
    conn.close()
    return outcome


def _run_lk(func: Callable[..., Any], args_kwargs_list: Iterable[Any], n_jobs: int) -> list[Any]:
    pairs = _pieces(args_kwargs_list, "lk", "an (args, kwargs) pair", lambda a, kw: (list(a), dict(kw or {})))
    if not pairs:
        return []
    # Workers start from a copy of the caller (fork), so a function the calling
    # script defines needs no pickling, and the environment (MASTER_ADDR, ...) is
    # inherited. All pairs run at once: they may wait on each other at barriers.
    ctx = mp.get_context("fork")
    procs, conns = [], []
    try:
        for args, kwargs in pairs:
            recv, send = ctx.Pipe(duplex=False)
            p = ctx.Process(target=_lk_worker, args=(func, args, kwargs, send))
            p.start()
            send.close()
            procs.append(p)
            conns.append(recv)
        outcomes: list[Any] = [None] * len(pairs)  # (ok, result or error) of each worker, once received
        # Results are taken as they come, so that a failed worker is seen at once:
        # the others may be waiting for it at a rendezvous or a barrier (for half an
        # hour with torch's defaults), so they are ended and its error raised now.
        # Exits are polled as well: a child process of a worker that died may hold
        # its pipe (and its sentinel) open.
        pending = list(range(len(pairs)))
        failed: list[int] = []
        while pending and not failed:
            mp_connection.wait([conns[i] for i in pending], timeout=_EXIT_POLL)
            for i in list(pending):
                if conns[i].poll():
                    outcomes[i] = _receive(conns[i], procs[i], i)
                elif not procs[i].is_alive():
                    outcomes[i] = _no_result(i, procs[i])
                else:
                    continue
                pending.remove(i)
                if not outcomes[i][0]:
                    failed.append(i)
        if failed:
            _end_workers(procs)
            err, tb = outcomes[min(failed)][1]
            raise err from WorkerError("worker %d traceback:\n%s" % (min(failed), tb))
        for p in procs:
            p.join()
        return [value for _, value in outcomes]
    finally:
        # An error or an interrupt in the caller leaves no worker behind.
        _end_workers(procs)
        for conn in conns:
            conn.close()


def run_func(func: Callable[..., Any], aks: Iterable[Any], n_jobs: int = -1, mode: str = "sm",
             verbose: bool = False) -> list[Any]:
    """Run ``func`` on every piece of ``aks`` and return the results in order.

    mode "sm": ``aks`` holds (p1, p2) pairs, ``func(p1, p2)`` runs on ``n_jobs``
    threads (-1: every CPU the process may use). mode "lk": ``aks`` holds (args, kwargs)
    pairs, each ``func(*args, **kwargs)`` runs in a process of its own. Returns only after every
    piece has ended; when pieces fail, the first error in piece order is raised and
    no result is returned (mode "lk": the first worker to fail ends the others and
    its error is raised at once). ``verbose`` prints one line with the piece count
    and time."""
    if mode not in ("sm", "lk"):
        raise ValueError("run_func: unknown mode %r (expected 'sm' or 'lk')" % (mode,))
    t0 = time.time()
    out = _run_sm(func, aks, n_jobs) if mode == "sm" else _run_lk(func, aks, n_jobs)
    if verbose:
        print("[+] run_func(%s): %d pieces, n_jobs = %s, %.3f sec" % (mode, len(out), n_jobs, time.time() - t0))
    return out
