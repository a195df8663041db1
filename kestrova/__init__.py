"""kestrova: feature engineering for large keyed panel tables.

The top level stays light to import: the timer, coloured text, the kernel thread
count and the runner helpers load at once; the container, the benchmarks and the
subpackages load on first use (``ks.Tabulon``, ``ks.test_ks``, ``ks.util.npy``).
Nothing here imports torch or lightgbm.
"""
# Only private names are bound for the machinery (no `from __future__ import annotations`,
# which binds `annotations`): dir(ks) lists what a user may call.
import importlib as _importlib
import typing as _typing

from .util.run import run_func
from .util.util import TIMER, dict_2_str, get_p1p2_list, s_blue, set_numba_n_jobs

__version__ = "0.1.0"

if _typing.TYPE_CHECKING:
    # What type checkers and IDEs see of the names below that load on first use.
    from . import api, core, model, opt, util
    from .core.Tabulon import Tabulon
    from .core.op.cohortix import GroupIdCollisionWarning
    from .util.test import test_ks

_LAZY = {
    "Tabulon": ("kestrova.core.Tabulon", "Tabulon"),
    "test_ks": ("kestrova.util.test", "test_ks"),
    "GroupIdCollisionWarning": ("kestrova.core.op.cohortix", "GroupIdCollisionWarning"),
}
_SUBPACKAGES = ("core", "util", "opt", "api", "model")

__all__ = ["TIMER", "s_blue", "set_numba_n_jobs", "run_func", "dict_2_str", "get_p1p2_list",
           "Tabulon", "test_ks", "GroupIdCollisionWarning"]


def __getattr__(name: str) -> _typing.Any:
    if name in _LAZY:
        module_name, attr = _LAZY[name]
        value = getattr(_importlib.import_module(module_name), attr)
        globals()[name] = value
        return value
    if name in _SUBPACKAGES:
        return _importlib.import_module("." + name, __name__)
    raise AttributeError("module 'kestrova' has no attribute %r" % name)


def __dir__() -> "list[str]":
    """The names bound now and those that load on first use."""
    return sorted(set(globals()) | set(_LAZY) | set(_SUBPACKAGES))
