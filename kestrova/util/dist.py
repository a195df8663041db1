"""Helpers for runs of several processes joined in one ``torch.distributed`` group.

Every function answers in one of two modes, decided anew at each call: distributed
mode when the calling process has an initialised default process group, local mode
otherwise, where the process counts as rank 0 of a world of one. The module never
creates a process group (the workers of a run make their own); it publishes the
rendezvous endpoint (``dist_init``), tears a run down (``dist_end``), offers
collectives with a target rank (-1: every rank), statistics over all ranks, and
master-only and rank-ordered logging through the process's root logger, which it
never configures. Loading it imports torch.
"""
from __future__ import annotations

import os
import time
import logging
import uuid
import socket
from typing import TYPE_CHECKING, Any, Callable, TypeVar, overload

try:
    import torch
    import torch.distributed as dist
except ModuleNotFoundError as e:
    if e.name != "torch":
        raise
    raise ModuleNotFoundError('kestrova.util.dist needs torch: install the extra with '
                              '`pip install "kestrova[dist]"`', name="torch") from e

if TYPE_CHECKING:
    from typing import Literal

    from typing_extensions import ParamSpec

    _P = ParamSpec("_P")

_R = TypeVar("_R")

_PING_NOT_STARTED = None


def gethostname() -> str:
    """The name of this machine."""
    return socket.gethostname()


def gethost() -> str:
    """The IPv4 address this machine's name resolves to."""
    return socket.gethostbyname(gethostname())


def _is_socket_bindable(host: str, port: int) -> bool:
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((host, port))
            s.listen()
        return True
    except socket.error:
        return False


def randint(p1: int, p2: int) -> int:
    """A pseudo-random integer in [p1, p2) taken from the clock (no random state is touched)."""
    # Python ints: the product exceeds 64 bits and must not wrap.
    return (time.time_ns() * 142857) % (p2 - p1) + p1


def _port_ends(port_range: tuple[int, int] | list[int]) -> tuple[int, ...]:
    ends = tuple(port_range)
    if len(ends) != 2:
        raise ValueError("get_free_ports: port_range must hold exactly two values (low, high), got %r"
                         % (port_range,))
    return ends


def get_free_ports(n: int, n_try: int = 10, port_range: tuple[int, int] | list[int] = (7777, 22222)) -> list[int]:
    """``n`` distinct ports in ``port_range`` (low, high) that a socket on localhost can bind
    now, tried at random up to ``n * n_try`` times; RuntimeError when too few are found."""
    ports = []
    for _ in range(n * n_try):
        port = randint(*_port_ends(port_range))
        if port in ports:
            continue
        if _is_socket_bindable("localhost", port):
            ports.append(port)
            if len(ports) == n:
                return ports
    raise RuntimeError("get_free_ports fail, n_try = " + str(n_try))


def get_uuid() -> str:
    """A random hexadecimal id, the same on every rank (rank 0's, broadcast) in distributed mode."""
    if is_dist():
        uuid_con: list[Any] = [uuid.uuid4().hex if dist.get_rank() == 0 else None]
        dist.broadcast_object_list(uuid_con, 0)
        return str(uuid_con[0])
    return uuid.uuid4().hex


def _check_endpoint(master_addr: object, master_port: object) -> None:
    # Both are checked before either is written, so a refused call leaves the
    # environment as it was.
    if master_addr is not None:
        if not isinstance(master_addr, str):
            raise TypeError("dist_init: master_addr must be text, got %s" % type(master_addr).__name__)
        if not master_addr or any(c.isspace() or ord(c) < 32 for c in master_addr):
            raise ValueError("dist_init: master_addr %r is not a host name or address" % (master_addr,))
    if master_port is not None:
        if not isinstance(master_port, str):
            raise TypeError("dist_init: master_port must be text, got %s" % type(master_port).__name__)
        # ASCII digits only: int() also reads other scripts' digits, which the
        # rendezvous of the workers would not.
        if not (master_port.isascii() and master_port.isdigit() and 0 < int(master_port) < 65536):
            raise ValueError("dist_init: master_port %r is not a port number (1 to 65535)" % (master_port,))


def dist_init(master_addr: str | None = None, master_port: str | None = None, verbose: int = -1) -> tuple[str, str]:
    """Publish the rendezvous endpoint in ``MASTER_ADDR`` and ``MASTER_PORT`` (texts; None:
    this machine's address and a free port) and wait until the master answers a ping
    (``verbose`` > 0: the seconds between tries, printed). Returns (address, port);
    TypeError or ValueError for a malformed endpoint (the environment untouched),
    RuntimeError when ping cannot run."""
    _check_endpoint(master_addr, master_port)
    addr = master_addr if master_addr is not None else str(gethost())
    port = master_port if master_port is not None else str(get_free_ports(1)[0])
    os.environ["MASTER_ADDR"] = addr
    os.environ["MASTER_PORT"] = port
    ti = 0
    while True:
        ti += verbose
        answer = _ping(os.environ["MASTER_ADDR"])
        if answer is _PING_NOT_STARTED:
            raise RuntimeError("dist_init: the 'ping' program could not be started, "
                               "so the master address can never be confirmed")
        if answer:
            break
        time.sleep(verbose if verbose > 0 else 10)
        if verbose > 0:
            print("[+] dist_init = " + str(ti) + " sec")
    return os.environ["MASTER_ADDR"], os.environ["MASTER_PORT"]


def _ping(master_addr: str) -> bool | None:
    """True when one ping is answered, False when not, None when ping cannot run."""
    import subprocess

    # "--" ends the options: an address that starts with "-" stays an address.
    try:
        status = subprocess.call(["ping", "-c", "1", "--", str(master_addr)])
    except OSError:
        return _PING_NOT_STARTED
    return status == 0


def dist_end(DDP: bool, CUDA_VISIBLE_DEVICES: str | None) -> None:
    """End a run: a barrier, the process group destroyed when ``DDP``, the CUDA cache
    released where there is CUDA, and ``CUDA_VISIBLE_DEVICES`` removed from the
    environment when ``DDP`` and the caller had none (None) before the run."""
    dist.barrier()
    if DDP:
        dist.destroy_process_group()
    # Only a machine with CUDA has a device to synchronise and a cache to release.
    if torch.cuda.is_available():
        torch.cuda.synchronize()
        torch.cuda.empty_cache()
    if DDP and CUDA_VISIBLE_DEVICES is None:
        os.environ.pop("CUDA_VISIBLE_DEVICES", None)


def is_master_up(master_addr: str) -> bool:
    """Whether ``master_addr`` answers one ping."""
    return bool(_ping(master_addr))


def is_dist() -> bool:
    """Whether this process has an initialised default process group (distributed mode)."""
    return dist.is_initialized()


def dist_local_wrapper(dist_func: Callable[..., _R], local_func: Callable[..., _R]) -> Callable[..., _R]:
    """A function that calls ``dist_func`` in distributed mode and ``local_func`` otherwise,
    deciding at each call."""
    def dist_local_func(*args: Any, **kwargs: Any) -> _R:
        if is_dist():
            return dist_func(*args, **kwargs)
        return local_func(*args, **kwargs)
    dist_local_func.__doc__ = "%s in distributed mode, else %s." % (_label(dist_func), _label(local_func))

    return dist_local_func


def _label(func: Callable[..., Any]) -> str | None:
    """How the docstring of a wrapped function names ``func``: a helper of this module
    by its own one-line docstring, anything else by its full name."""
    if func.__name__.startswith("_"):
        return func.__doc__
    return "``%s.%s``" % (func.__module__, func.__qualname__)


def _local_rank() -> int:
    """0"""
    return 0


def _local_world_size() -> int:
    """1"""
    return 1


def _dist_is_master() -> bool:
    """whether this is rank 0"""
    return dist.get_rank() == 0


def _local_is_master() -> bool:
    """True"""
    return True


def _dist_barrier() -> None:
    """a barrier of every rank"""
    dist.barrier()


def _local_barrier() -> None:
    """nothing"""
    return None


def _local_ignore(*args: Any, **kwargs: Any) -> None:
    """nothing"""
    return None


get_rank: Callable[..., int] = dist_local_wrapper(dist.get_rank, _local_rank)
get_world_size: Callable[..., int] = dist_local_wrapper(dist.get_world_size, _local_world_size)
is_master: Callable[[], bool] = dist_local_wrapper(_dist_is_master, _local_is_master)
barrier: Callable[[], None] = dist_local_wrapper(_dist_barrier, _local_barrier)
broadcast: Callable[..., Any] = dist_local_wrapper(dist.broadcast, _local_ignore)
broadcast_object_list: Callable[..., Any] = dist_local_wrapper(dist.broadcast_object_list, _local_ignore)


@overload
def reduce(t: torch.Tensor, to_rank: Literal[-1], op: Any = ...) -> torch.Tensor: ...


@overload
def reduce(t: torch.Tensor, to_rank: int = 0, op: Any = ...) -> torch.Tensor | None: ...


def reduce(t: torch.Tensor, to_rank: int = 0, op: Any = dist.ReduceOp.SUM) -> torch.Tensor | None:
    """A copy of tensor ``t`` reduced with ``op`` over every rank: the result on rank
    ``to_rank`` (None on the others), on every rank for -1; the copy itself in local mode."""
    t = t.clone()
    if not is_dist():
        return t
    if to_rank == -1:
        dist.all_reduce(t, op=op)
        return t
    rank = get_rank()
    dist.reduce(t, to_rank, op=op)
    return t if rank == to_rank else None


@overload
def gather(t: torch.Tensor, to_rank: Literal[-1]) -> list[torch.Tensor]: ...


@overload
def gather(t: torch.Tensor, to_rank: int = ...) -> list[torch.Tensor] | None: ...


def gather(t: torch.Tensor, to_rank: int = 0) -> list[torch.Tensor] | None:
    """The tensors ``t`` of every rank in rank order, on rank ``to_rank`` (None on the
    others), on every rank for -1; ``[t]`` in local mode."""
    if not is_dist():
        return [t]
    if to_rank == -1:
        t_list = [torch.zeros_like(t) for _ in range(get_world_size())]
        dist.all_gather(t_list, t)
        return t_list
    if get_rank() == to_rank:
        t_list = [torch.zeros_like(t) for _ in range(get_world_size())]
        dist.gather(t, t_list, dst=to_rank)
        return t_list
    dist.gather(t, dst=to_rank)
    return None


@overload
def gather_object(obj: Any, to_rank: Literal[-1]) -> list[Any]: ...


@overload
def gather_object(obj: Any, to_rank: int = ...) -> list[Any] | None: ...


def gather_object(obj: Any, to_rank: int = 0) -> list[Any] | None:
    """The objects ``obj`` of every rank in rank order, on rank ``to_rank`` (None on the
    others), on every rank for -1; ``[obj]`` in local mode."""
    if not is_dist():
        return [obj]
    if to_rank == -1:
        obj_list = [None for _ in range(get_world_size())]
        dist.all_gather_object(obj_list, obj)
        return obj_list
    if get_rank() == to_rank:
        obj_list = [None for _ in range(get_world_size())]
        dist.gather_object(obj, obj_list, dst=to_rank)
        return obj_list
    dist.gather_object(obj, dst=to_rank)
    return None


def broadcast_object(obj: Any = None, from_rank: int = 0) -> Any:
    """The object ``obj`` of rank ``from_rank``, on every rank; ``obj`` in local mode."""
    if not is_dist():
        return obj
    obj_con = [obj if get_rank() == from_rank else None]
    dist.broadcast_object_list(obj_con, from_rank)
    return obj_con[0]


def dist_stdmean(input: torch.Tensor, *args: Any, **kwagrs: Any) -> tuple[torch.Tensor, torch.Tensor]:
    """(std, mean) of tensor ``input`` over every rank, the mean of the ranks' means (the
    extra arguments go to ``Tensor.mean``, e.g. ``dim=0, keepdim=True``); ddof 0."""
    world_size = get_world_size()
    mean = reduce(input.mean(*args, **kwagrs), to_rank=-1) / world_size
    var = reduce(((input - mean) ** 2.0).mean(*args, **kwagrs), to_rank=-1) / world_size
    std = var ** 0.5
    return std, mean


def dist_zscore(input: torch.Tensor, dim: int | None = None) -> torch.Tensor:
    """``(input - mean) / std`` with the statistics of ``dist_stdmean`` (along ``dim`` when
    given); 0 where the std is tiny (below 1e-6, absolute or relative to the mean)."""
    if dim is not None:
        std, mean = dist_stdmean(input, dim=dim, keepdim=True)
    else:
        std, mean = dist_stdmean(input)
    tiny = (torch.abs(std) < torch.abs(mean) * 1e-6) | (torch.abs(std) < 1e-6)
    out = torch.where(tiny, 0, (input - mean) / std)
    return out


def dist_ic(y_true: torch.Tensor, y_pred: torch.Tensor) -> float:
    """The information coefficient: |mean of the product of the two z-scores| over every
    rank, averaged over the ranks (a float)."""
    score = torch.mean(dist_zscore(y_true) * dist_zscore(y_pred))
    score = reduce(score, to_rank=-1)
    return abs(score.item()) / float(get_world_size())


def master_wrapper(func: Callable[_P, _R], rank: int = 0) -> Callable[_P, _R | None]:
    """A function that calls ``func`` on rank ``rank`` only and returns None elsewhere."""
    def only_func(*args: _P.args, **kwargs: _P.kwargs) -> _R | None:
        if get_rank() == rank:
            return func(*args, **kwargs)
        return None
    only_func.__doc__ = "%s on rank %d only (None elsewhere)." % (_label(func), rank)

    return only_func


def order_wrapper(func: Callable[_P, _R], /) -> Callable[_P, _R | None]:
    """A function that calls ``func`` on every rank in rank order (one barrier per rank), so
    that their output does not interleave; a rank's error is raised after the last barrier."""
    def order_func(*args: _P.args, **kwargs: _P.kwargs) -> _R | None:
        if not is_dist():
            return func(*args, **kwargs)
        rank = get_rank()
        n = get_world_size()
        result = None
        error = None
        for i in range(n):
            dist.barrier()
            if i == rank:
                # A rank whose call fails, an interrupt included, still passes its
                # remaining barriers, so that its next barrier pairs with the same one
                # on the other ranks; it raises at the end.
                try:
                    result = func(*args, **kwargs)
                except BaseException as err:
                    error = err
        dist.barrier()
        if error is not None:
            raise error
        return result
    order_func.__doc__ = "%s on every rank in rank order." % _label(func)

    return order_func


master_warning = master_wrapper(logging.warning)
master_info = master_wrapper(logging.info)
master_debug = master_wrapper(logging.debug)
order_warning = order_wrapper(logging.warning)
order_info = order_wrapper(logging.info)
order_debug = order_wrapper(logging.debug)
warning = logging.warning
info = logging.info
debug = logging.debug


# The example scripts, one text line per entry (blank-only lines keep their blanks).
_CODE_LINES = (
    '',
    '    import kestrova as ks',
    '',
    '    def dist_func(rank, world_size):',
    '        import torch',
    '        torch.distributed.init_process_group("gloo", rank=rank, world_size=world_size)',
    '        ks.util.dist.master_info("master_info")',
    '        ks.util.dist.order_info(rank)',
    '        torch.distributed.destroy_process_group()',
    '        return rank',
    '',
    '    n = 4',
    '    args_kwargs_list = [([i, n], {}) for i in range(n)]',
    '    ks.util.dist.dist_init(master_addr=None, verbose=10)',
    '    ks.run_func(dist_func, args_kwargs_list, n_jobs=n, mode="lk", verbose=False)',
    '    ',
    '    ',
)

_CODE_DIST_LGB_LINES = (
    '',
    'import os',
    'import sys',
    'os.chdir("../")',
    'sys.path.insert(0, "./")',
    'import kestrova as ks',
    '',
    'def dist_lgb(rank, world_size, machine_list, X_train, y_train, X_valid, y_valid):',
    '    import torch',
    '    import lightgbm as lgb',
    '    import time',
    '',
    '    if world_size > 1:',
    '        torch.distributed.init_process_group("gloo", rank=rank, world_size=world_size)',
    '    ks.util.dist.order_info(f"rank = {rank}, ready!")',
    '',
    '    machines = ",".join([str(m[0]) + ":" + str(m[1]) for m in machine_list])',
    '    params = {',
    '        "objective": "regression",',
    '        "metric": "rmse",',
    '        "boosting_type": "gbdt",',
    '        "num_leaves": 255,',
    '        "learning_rate": 0.01,',
    '        "feature_fraction": 0.5,',
    '        "subsample": 0.5,',
    '        "num_threads": 1,',
    '        "seed": 777,',
    '        "max_bin": 255,',
    '        "verbosity": -1,',
    '',
    '        # dist',
    '        "tree_learner": "data",',
    '        # "use_two_round_loading": True,',
    '        "local_listen_port": int(machine_list[rank][-1]),',
    '        "machines": machines,',
    '    }',
    '    ks.util.dist.master_info(f"rank = {rank}, params = {ks.dict_2_str(params)}")',
    '',
    '    p1, p2 = ks.get_p1p2_list(len(X_train), world_size)[rank]',
    '    ds_train = lgb.Dataset(X_train[p1:p2], y_train[p1:p2])',
    '    ds_valid = lgb.Dataset(X_valid, y_valid)',
    '    ks.util.dist.barrier()',
    '',
    '    time.sleep((world_size - rank) * 2)',
    '    # time.sleep(rank * 2)',
    '    ks.util.dist.info(f"rank = {rank}, {p1} -> {p2}")',
    '',
    '    if ks.util.dist.is_master():',
    '        model = lgb.train(params, ds_train, num_boost_round=100,',
    '                          valid_sets=[ds_valid],',
    '                          callbacks=[lgb.log_evaluation(10, True)])',
    '                          # early_stopping_rounds=10',
    '    else:',
    '        model = lgb.train(params, ds_train, num_boost_round=100)',
    '    ks.util.dist.info(f"rank = {rank}, SUCC")',
    '    ks.util.dist.barrier()',
    '    if world_size > 1:',
    '        torch.distributed.destroy_process_group()',
    '    return model',
    '',
    'n = 2',
    'master_addr, master_port = ks.util.dist.dist_init(verbose=10)',
    'ports = ks.util.dist.get_free_ports(n)',
    'machine_list = [[master_addr, port] for port in ports]',
    '',
    'print(machine_list)',
    '',
    'import numpy as np',
    'np.random.seed(42)',
    'X_train = np.random.rand(1000, 4)',
    'y_train = X_train.mean(1)',
    'X_valid = np.random.rand(1000, 4)',
    'y_valid = X_valid.mean(1)',
    '',
    '',
    'args_kwargs_list = [([i, n, machine_list, X_train, y_train, X_valid, y_valid], {}) for i in range(n)]',
    'model_list = ks.run_func(dist_lgb, args_kwargs_list, n_jobs=n, mode="lk", verbose=False)',
    'model_list[0].predict(X_train)',
    'print("SUCC")    ',
    '    ',
)


def code() -> str:
    """A minimal run of four processes: rendezvous, rank-ordered logging, teardown."""
    return "\n".join(_CODE_LINES)


def code_dist_lgb() -> str:
    """Data-parallel gradient-boosting training on two processes of one host."""
    return "\n".join(_CODE_DIST_LGB_LINES)
