"""The container (``Tabulon``), the registries (``er``) and the operators (``op``).
Subpackages load on first use, so ``ks.core.op.OP_DICT`` works from the top level."""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

_SUBMODULES = ("er", "op", "Tabulon")

if TYPE_CHECKING:
    # what type checkers and IDEs see of the submodules that load on first use
    from . import Tabulon, er, op


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'kestrova.core' has no attribute %r" % name)


def __dir__() -> list[str]:
    """The names bound now and the submodules that load on first use."""
    return sorted(set(globals()) | set(_SUBMODULES))
