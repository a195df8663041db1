"""The container (``Tabulon``), the registries (``er``) and the operators (``op``).
Subpackages load on first use, so ``ks.core.op.OP_DICT`` works from the top level."""
import importlib

_SUBMODULES = ("er", "op", "Tabulon")


def __getattr__(name):
    if name in _SUBMODULES:
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'kestrova.core' has no attribute %r" % name)


def __dir__():
    """The names bound now and the submodules that load on first use."""
    return sorted(set(globals()) | set(_SUBMODULES))
