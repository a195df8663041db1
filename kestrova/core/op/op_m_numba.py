"""Compiled twin of the many-column family: the same operators as ``OP_m``, one
threaded C++ pass over a float32/float64 matrix of any memory order (a frame's
``to_numpy()`` is usually column-major); any other input goes to ``OP_m``. Relies on
``kestrova._kernels`` and ``OP_m``.
"""
from ._twin import is_float_array, kernels, twin_class
from .op_m import OP_m


def _compiled(name):
    plain = getattr(OP_m, name)

    def op(xs):
        if is_float_array(xs, ndim=2) and xs.shape[1] > 0:
            return kernels.many_op(name, xs)
        return plain(xs)

    op.__name__ = op.__qualname__ = name
    op.__doc__ = plain.__doc__
    return op


_DOC = """Compiled twin of ``OP_m``: every operator of ``OP_m.op_list`` under the same
name and call form, each with the plain operator's docstring.

A float32/float64 matrix of at least one column, in any memory order, runs one
threaded C++ pass whose result equals the plain operator's bit for bit; every other
input (integer, boolean or object matrices, no columns) is handed to ``OP_m``, so
results and errors are those of the plain family.

Attributes
----------
op_list, name_list : the lists of ``OP_m``.
"""

OP_m_numba = twin_class("OP_m_numba", OP_m, {name: _compiled(name) for name in OP_m.op_list}, _DOC)
