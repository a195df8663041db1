"""The parallel runner: cut work into pieces and run them on workers.

``get_aks(n, k)`` cuts 0..n into about k half-open pieces. ``run_func`` runs a
function on every piece: mode "sm" on a pool of threads that share the caller's
memory (the kernels release the GIL), mode "lk" one process per (args, kwargs)
pair, all at once (forked, so functions that the calling script defines and the
environment reach them; torch, when loaded, runs one thread in each). Results come
back in piece order; when pieces fail, the others still finish and the first error
(in piece order) is raised in the caller.
"""
import multiprocessing as mp
import os
import sys
import time
import traceback
from concurrent.futures import ThreadPoolExecutor


def _n_workers(n_jobs, n_tasks):
    n_jobs = int(n_jobs)
    if n_jobs <= 0:
        n_jobs = os.cpu_count() or 1
    return max(1, min(n_jobs, max(n_tasks, 1)))


def get_aks(n, k):
    """Half-open pieces (p1, p2), ascending and disjoint, covering 0..n exactly once.

    ``k`` pieces are made (some may be empty when n < k)."""
    n = int(n)
    k = int(k)
    if n < 0:
        raise ValueError("get_aks: n must be >= 0, got %d" % n)
    if k < 1:
        raise ValueError("get_aks: k must be >= 1, got %d" % k)
    return [(n * i // k, n * (i + 1) // k) for i in range(k)]


def _run_sm(func, aks, n_jobs):
    aks = [(p1, p2) for p1, p2 in aks]
    if not aks:
        return []
    n_workers = _n_workers(n_jobs, len(aks))
    if n_workers == 1:
        # Same contract as the pool: every piece runs, then the first error is raised.
        results, first_err = [], None
        for p1, p2 in aks:
            try:
                results.append(func(p1, p2))
            except Exception as err:  # raised again below; an interrupt stops at once
                if first_err is None:
                    first_err = err
                results.append(None)
        if first_err is not None:
            raise first_err
        return results
    with ThreadPoolExecutor(max_workers=n_workers) as ex:
        futures = [ex.submit(func, p1, p2) for p1, p2 in aks]
    # Leaving the with-block waits for every piece, failed or not.
    for f in futures:
        err = f.exception()
        if err is not None:
            raise err
    return [f.result() for f in futures]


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


def _run_lk(func, args_kwargs_list, n_jobs):
    pairs = [(list(a), dict(kw or {})) for a, kw in args_kwargs_list]
    if not pairs:
        return []
    # Workers start from a copy of the caller (fork), so a function the calling
    # script defines needs no pickling, and the environment (MASTER_ADDR, ...) is
    # inherited. All pairs run at once: they may wait on each other at barriers.
    ctx = mp.get_context("fork")
    procs, conns = [], []
    for args, kwargs in pairs:
        recv, send = ctx.Pipe(duplex=False)
        p = ctx.Process(target=_lk_worker, args=(func, args, kwargs, send))
        p.start()
        send.close()
        procs.append(p)
        conns.append(recv)
    outcomes = []
    for p, conn in zip(procs, conns):
        try:
            outcomes.append(conn.recv())
        except EOFError:
            outcomes.append((False, (WorkerError("worker exited without a result"), "")))
        finally:
            conn.close()
    for p in procs:
        p.join()
    for (ok, value), p in zip(outcomes, procs):
        if not ok:
            err, tb = value
            raise err from WorkerError("worker traceback:\n" + tb)
    return [value for _, value in outcomes]


def run_func(func, aks, n_jobs=-1, mode="sm", verbose=False):
    """Run ``func`` on every piece of ``aks`` and return the results in order.

    mode "sm": ``aks`` holds (p1, p2) pairs, ``func(p1, p2)`` runs on ``n_jobs``
    threads (-1: every core). mode "lk": ``aks`` holds (args, kwargs) pairs, each
    ``func(*args, **kwargs)`` runs in a process of its own. Returns only after every
    piece has ended; when pieces fail, the first error in piece order is raised and
    no result is returned. ``verbose`` prints one line with the piece count and time."""
    if mode not in ("sm", "lk"):
        raise ValueError("run_func: unknown mode %r (expected 'sm' or 'lk')" % (mode,))
    t0 = time.time()
    out = _run_sm(func, aks, n_jobs) if mode == "sm" else _run_lk(func, aks, n_jobs)
    if verbose:
        print("[+] run_func(%s): %d pieces, n_jobs = %s, %.3f sec" % (mode, len(out), n_jobs, time.time() - t0))
    return out
