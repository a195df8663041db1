"""Utilities: runner, helpers, array files, distributed helpers, environment report,
benchmarks and the stored script texts. Submodules load on first use, so that
``ks.util.npy`` works without importing torch through ``ks.util.dist``."""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

_SUBMODULES = ("const", "run", "util", "npy_numba", "npy", "dist", "env", "test", "trialsrc", "arraysrc")

if TYPE_CHECKING:
    # what type checkers and IDEs see of the submodules that load on first use
    from . import arraysrc, const, dist, env, npy, npy_numba, run, test, trialsrc, util


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'kestrova.util' has no attribute %r" % name)


def __dir__() -> list[str]:
    """The names bound now and the submodules that load on first use."""
    return sorted(set(globals()) | set(_SUBMODULES))
