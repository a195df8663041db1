"""Utilities: runner, helpers, array files, distributed helpers, environment report,
benchmarks and the stored script texts. Submodules load on first use, so that
``ks.util.npy`` works without importing torch through ``ks.util.dist``."""
import importlib

_SUBMODULES = ("const", "run", "util", "npy_numba", "npy", "dist", "env", "test", "trialsrc", "arraysrc")


def __getattr__(name):
    if name in _SUBMODULES:
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'kestrova.util' has no attribute %r" % name)


def __dir__():
    """The names bound now and the submodules that load on first use."""
    return sorted(set(globals()) | set(_SUBMODULES))
