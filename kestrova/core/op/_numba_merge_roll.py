"""Placeholder, replaced by the rolling-merge kernel."""


def OP_merge_master(*args, **kwargs):
    raise NotImplementedError("rolling-merge kernel is not built yet")
