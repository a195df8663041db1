"""Definition parser and the registries the container keeps."""
from .hasher import Hasher
from .idxer import Idxer
from .masker import Masker
from .namer import Namer
from .scaler import Scaler

__all__ = ["Namer", "Idxer", "Masker", "Scaler", "Hasher"]
