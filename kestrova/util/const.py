"""Behaviour flags read by the feature generator and the pairwise operators.

``NUMBA_ALL``: run the compiled twins of the unary, pairwise, ternary and many-column
families (read for every feature). ``INF_AS_NA``: division-like pairwise operators
give NaN instead of infinities (copied once when the pairwise module loads).
"""


class _Const:
    """Behaviour flags, one object (``CONST``) for the whole process.

    Attributes
    ----------
    NUMBA_ALL : bool, default False
        Run the compiled twins of the unary, pairwise, ternary and many-column
        families (read for every feature).
    INF_AS_NA : bool, default False
        Division-like pairwise operators give NaN instead of infinities; copied once
        when the pairwise module is first imported.
    """

    def __init__(self):
        self.NUMBA_ALL = False
        self.INF_AS_NA = False

    def __repr__(self):
        return "CONST(NUMBA_ALL=%r, INF_AS_NA=%r)" % (self.NUMBA_ALL, self.INF_AS_NA)


CONST = _Const()
