"""Compiled twin of the three-operand family: the same operators and call forms as
``OP_3``, run by a fused, threaded C++ loop when the three operands are float arrays of
one type and length (and the weight a number); any other input goes to ``OP_3``, since
numpy evaluates expressions among plain numbers in double first. Relies on
``kestrova._kernels`` and ``OP_3``.
"""
from ._twin import is_float_array, is_number, keeps_type, kernels, twin_class
from .op_3 import OP_3


def _compiled(name):
    plain = getattr(OP_3, name)
    weighted = name.endswith("_v")

    def op(x0, x1, x2, *vs):
        if (is_float_array(x0) and is_float_array(x1) and is_float_array(x2)
                and x0.dtype == x1.dtype == x2.dtype and len(x0) == len(x1) == len(x2)):
            if not weighted and not vs:
                return kernels.ternary_op(name, x0, x1, x2)
            if weighted and len(vs) <= 1 and all(is_number(v) for v in vs):
                v = vs[0] if vs else 0.5
                w = (1 - v) / 2
                if keeps_type(x0, (v, w)):
                    return kernels.ternary_op(name, x0, x1, x2, float(v), float(w))
        return plain(x0, x1, x2, *vs)

    op.__name__ = op.__qualname__ = name
    op.__doc__ = plain.__doc__
    return op


_DOC = """Compiled twin of ``OP_3``: every operator of ``OP_3.op_list`` under the same
name and call form, each with the plain operator's docstring.

Three float arrays of one type and length (and a number weight) run one fused,
threaded C++ loop whose result equals the plain operator's bit for bit; every other
input (integers, booleans, objects, numbers among the operands) is handed to ``OP_3``,
so results and errors are those of the plain family.

Attributes
----------
op_list, name_list : the lists of ``OP_3``.
"""

OP_3_numba = twin_class("OP_3_numba", OP_3, {name: _compiled(name) for name in OP_3.op_list}, _DOC)
