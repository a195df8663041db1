"""The column a cached grouping or time order was built from, and whether a frame still
holds it.

A cache entry keeps the column itself: while it lives, the column's buffers cannot be
freed, so no other column can take their addresses, and a change made in place through
the frame library (a scatter, a column replaced or dropped and put back) copies a buffer
that is shared before writing to it. A frame whose column lies in the very same buffers
(address, offset, length, null count, dtype) therefore holds the same values, and a
cached call reads no value to learn that. Where that identity cannot be had cheaply (a
column in several chunks, a nested type), or no longer holds (a frame built anew from
the same values), the digests of both columns decide, and a column found equal is kept
in place of the old one, so the next call is decided by identity again.
"""
import polars as pl

_NEWEST = pl.CompatLevel.newest()


def identity(s):
    """The buffers a one-chunk column lies in, as a tuple that equals another column's
    only where both read the same memory as the same values, and the exported array
    that holds them; (None, None) where that cannot be had cheaply. Most types export
    their own buffers; a categorical exports a copy of its codes, whose address a later
    copy could take once it is freed: the holder of an identity keeps the array too."""
    if s is None or s.n_chunks() != 1 or s.dtype.is_nested() or s.dtype == pl.Object:
        return None, None
    try:
        a = s.to_arrow(compat_level=_NEWEST)
    except Exception:
        return None, None
    return ((str(s.dtype), a.offset, len(a), a.null_count)
            + tuple(0 if b is None else b.address for b in a.buffers())), a


class ColumnSource:
    """A column a cache entry was built from: the column (kept), its identity, and its
    digest, worked out from the kept column only when identity does not decide."""

    __slots__ = ("column", "identity", "_exported", "_digest_of", "_digest")

    def __init__(self, column, digest_of, digest=None):
        self.column = column
        self.identity, self._exported = identity(column)
        self._digest_of = digest_of
        self._digest = digest

    @property
    def digest(self):
        if self._digest is None:
            self._digest = self._digest_of(self.column)
        return self._digest

    def holds(self, s):
        """Whether ``s`` has the values this entry was built from."""
        if self.identity is not None and self.identity == identity(s)[0]:
            return True
        if self.digest != self._digest_of(s):
            return False
        # the same values in other buffers: let the old ones go, keep the new ones
        self.column = s
        self.identity, self._exported = identity(s)
        return True

    def __eq__(self, other):
        # two entries built from equal columns (their digests) are built alike
        if not isinstance(other, ColumnSource):
            return NotImplemented
        return self is other or self.digest == other.digest

    # None is how Python marks a class unhashable; mypy reads it as object's method
    # replaced by a value of another type
    __hash__ = None  # type: ignore[assignment]
