"""Group-index caches of a container: the group kernels file each grouping under its
group-key table name (row positions by group, and each group's row range)."""


class Idxer:
    def __init__(self):
        self.idx_all_DICT = {}
        self.idx_all_p1p2_DICT = {}

    def get_DICT(self):
        """The two caches themselves (never copies): (idx_all_DICT, idx_all_p1p2_DICT)."""
        return self.idx_all_DICT, self.idx_all_p1p2_DICT
