"""Shared fixtures, and the split of one run into shards."""
import os

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def pytest_collection_modifyitems(config, items):
    """KESTROVA_TEST_SHARD="i/n" keeps every n-th test from the i-th on (tools/shards runs
    n such processes side by side): the slow cases of a table of cases spread over them."""
    shard = os.environ.get("KESTROVA_TEST_SHARD")
    if not shard:
        return
    i, n = (int(part) for part in shard.split("/"))
    if not 0 <= i < n:
        raise pytest.UsageError(f"KESTROVA_TEST_SHARD={shard!r}: the shard must lie in 0 .. n - 1")
    config.hook.pytest_deselected(items=[item for k, item in enumerate(items) if k % n != i])
    items[:] = [item for k, item in enumerate(items) if k % n == i]
