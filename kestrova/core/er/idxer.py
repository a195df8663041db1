"""Group-index caches of a container: the group kernels file each grouping under its
group-key table name (row positions by group, and each group's row range)."""


class Idxer:
    """Group-index caches of one container, filled by the group kernels.

    Attributes
    ----------
    idx_all_DICT : dict
        Group-key table name -> the grouping (row positions by group, plus what the
        kernel needs to tell that the key column changed).
    idx_all_p1p2_DICT : dict
        Group-key table name -> each group's range of positions.
    key_table_sources : dict
        Group-key table name -> (frame name, key column) whose values the table's key
        column holds: group ids in a table are those of that column's call of `x`.
    """

    def __init__(self):
        self.idx_all_DICT = {}
        self.idx_all_p1p2_DICT = {}
        self.key_table_sources = {}

    def get_DICT(self):
        """The two caches themselves (never copies).

        Returns
        -------
        (dict, dict)
            ``(idx_all_DICT, idx_all_p1p2_DICT)``.
        """
        return self.idx_all_DICT, self.idx_all_p1p2_DICT
