"""Group-index caches of a container: the group kernels file each grouping under its
group-key table name (row positions by group, and each group's row range), and time
orders and layouts under names built from it. Each entry is noted with the columns it
was built from (``note_sources``), so that it is released when one of them is dropped
or replaced, or its frame is (``release``, ``release_frame``)."""


class Idxer:
    """Group-index caches of one container, filled by the group kernels.

    Attributes
    ----------
    idx_all_DICT : dict
        Group-key table name -> the grouping (row positions by group, plus what the
        kernel needs to tell that the key column changed).
    idx_all_p1p2_DICT : dict
        Group-key table name -> each group's range of positions.
    sources : dict
        ``(frame, column)`` -> names of the cache entries built from that column.
    key_table_sources : dict
        Group-key table name -> (frame name, key column) whose values the table's key
        column holds: group ids in a table are those of that column's call of `x`.
    """

    def __init__(self):
        self.idx_all_DICT = {}
        self.idx_all_p1p2_DICT = {}
        self.sources = {}
        self.key_table_sources = {}

    def get_DICT(self):
        """The two caches themselves (never copies).

        Returns
        -------
        (dict, dict)
            ``(idx_all_DICT, idx_all_p1p2_DICT)``.
        """
        return self.idx_all_DICT, self.idx_all_p1p2_DICT

    def note_sources(self, name, sources):
        """Notes that the entry ``name`` (when cached) was built from the columns
        ``sources``, each a ``(frame, column)``."""
        cached = self.idx_all_DICT
        if name not in cached:
            return
        for src in sources:
            # names whose entries went another way are left out, so this stays as
            # small as the caches themselves
            names = tuple(n for n in self.sources.get(src, ()) if n in cached and n != name)
            self.sources[src] = names + (name,)

    def release(self, frame, col):
        """Drops every entry built from column ``col`` of ``frame``."""
        for name in self.sources.pop((frame, col), ()):
            self.idx_all_DICT.pop(name, None)
            self.idx_all_p1p2_DICT.pop(name, None)

    def release_frame(self, frame):
        """Drops every entry built from a column of ``frame``."""
        for src in [src for src in self.sources if src[0] == frame]:
            self.release(*src)
