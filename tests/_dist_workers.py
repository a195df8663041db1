"""Worker bodies for the multi-process tests of kestrova.util.dist (run in spawned
processes that join a gloo group on 127.0.0.1)."""
import datetime
import logging
import os


def run_rank(rank, world_size, port, body, log_path, queue):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), GLOO_SOCKET_IFNAME="lo")
    try:
        import torch.distributed as tdist

        from kestrova.util import dist

        logging.basicConfig(filename=log_path, level=logging.INFO, format="%(message)s", force=True)
        before = (dist.get_rank(), dist.get_world_size(), dist.is_master())
        tdist.init_process_group("gloo", rank=rank, world_size=world_size,
                                 timeout=datetime.timedelta(seconds=30))
        try:
            result = globals()[body](rank, world_size)
        finally:
            if tdist.is_initialized():
                tdist.destroy_process_group()
        after = (dist.get_rank(), dist.get_world_size(), dist.is_master())
        queue.put((rank, "ok", {"before": before, "result": result, "after": after}))
    except BaseException as err:  # reported to the test, which fails on it
        queue.put((rank, "error", repr(err)))


def collectives(rank, world_size):
    import torch

    from kestrova.util import dist

    out = {"rank": dist.get_rank(), "world": dist.get_world_size(), "master": dist.is_master()}
    t = torch.full((3,), float(rank + 1))
    for to in [-1] + list(range(world_size)):
        r = dist.reduce(t, to_rank=to)
        out["reduce_%d" % to] = None if r is None else r.tolist()
        g = dist.gather(t, to_rank=to)
        out["gather_%d" % to] = None if g is None else [x.tolist() for x in g]
        o = dist.gather_object(rank * 10, to_rank=to)
        out["gather_object_%d" % to] = o
    out["reduce_max"] = dist.reduce(t, to_rank=-1, op=torch.distributed.ReduceOp.MAX).tolist()
    out["t_after"] = t.tolist()
    out["bcast_1"] = dist.broadcast_object({"from": rank}, from_rank=1)
    out["bcast_none"] = dist.broadcast_object(None if rank == 1 else "x", from_rank=1)
    out["uuid"] = [dist.get_uuid(), dist.get_uuid()]
    calls = []
    only = dist.master_wrapper(lambda: calls.append(rank) or "called")
    out["only"] = only()
    dist.order_info("line of rank %d" % rank)
    dist.order_info("second line of rank %d" % rank)
    return out


def statistics(rank, world_size):
    import torch

    from kestrova.util import dist

    shares = {0: [0.0], 1: [1.0, 2.0, 3.0]} if world_size == 2 else None
    x = torch.tensor(shares[rank], dtype=torch.float64)
    std, mean = dist.dist_stdmean(x)
    equal = torch.tensor([[1.0, 2.0], [3.0, 4.0]][rank], dtype=torch.float64)
    z = dist.dist_zscore(equal)
    y = equal * 2 + 1
    ic = dist.dist_ic(equal, -y)
    # teardown: rank 0 has a device list to drop, rank 1 none (no error either way)
    if rank == 0:
        os.environ["CUDA_VISIBLE_DEVICES"] = "0"
    else:
        os.environ.pop("CUDA_VISIBLE_DEVICES", None)
    dist.dist_end(True, None)
    return {"std": std.item(), "mean": mean.item(), "z": z.tolist(), "ic": ic,
            "ended": (dist.is_dist(), "CUDA_VISIBLE_DEVICES" in os.environ)}


def failing_order(rank, world_size):
    from kestrova.util import dist

    def boom():
        if dist.get_rank() == 1:
            raise ValueError("rank 1 fails")
        return "fine"

    try:
        result = dist.order_wrapper(boom)()
    except ValueError as err:
        result = "raised: %s" % err
    dist.barrier()  # every rank still meets here: nobody was left behind
    return result


def interrupted_order(rank, world_size):
    from kestrova.util import dist

    def stop():
        if dist.get_rank() == 1:
            raise KeyboardInterrupt
        return "fine"

    try:
        ordered = dist.order_wrapper(stop)()
    except KeyboardInterrupt:
        ordered = "interrupted"
    # a rank that skipped barriers would meet this collective at another barrier
    after = dist.gather_object(rank, to_rank=-1)
    return {"ordered": ordered, "after": after}


def teardown(rank, world_size):
    from kestrova.util import dist

    os.environ["CUDA_VISIBLE_DEVICES"] = "0"
    dist.dist_end(False, None)  # keeps the group and the device list
    kept = (dist.is_dist(), os.environ.get("CUDA_VISIBLE_DEVICES"))
    dist.dist_end(True, "0")  # leaves the group; a given device list keeps the entry
    return {"kept": kept, "ended": (dist.is_dist(), os.environ.get("CUDA_VISIBLE_DEVICES"))}
