"""Placeholder, replaced by the data container."""
from .er import Hasher, Idxer, Masker, Namer, Scaler
from .op.Evalon import Evalon


class Tabulon:
    pass
