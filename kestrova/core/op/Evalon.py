"""Placeholder, replaced by the feature generator."""
import numpy as np
import pandas as pd
import polars as pl

from ...util.const import CONST
from .cohortix import Cohortix
from .op_1 import OP_1
from .op_1_numba import OP_1_numba
from .op_1_numba_old import OP_1_numba as OP_1_numba_old
from .op_3 import OP_3
from .op_3_numba import OP_3_numba
from .op_m import OP_m
from .op_m_numba import OP_m_numba
from .op_other import OP_other
from .pairix import Pairix
from .pairix_numba import Pairix_numba


class Evalon:
    def fe_generator(dm, fe, keep_name=False):
        raise NotImplementedError("feature generator is not built yet")
