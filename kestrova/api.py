"""The operator families whose example lists the benchmarks read."""
from .core.op.cohortix import Cohortix
from .core.op.op_1 import OP_1
from .core.op.op_m import OP_m
from .core.op.op_other import OP_other
from .core.op.pairix import Pairix

__all__ = ["OP_1", "Pairix", "OP_m", "OP_other", "Cohortix"]
