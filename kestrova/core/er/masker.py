"""Masks of a container, by name: the boolean array over the rows of "T0"
(``mask_DICT``) and the ascending uint32 positions of its true rows (``idx_DICT``).
The container fills both; this object only holds them."""


class Masker:
    def __init__(self):
        self.mask_DICT = {}
        self.idx_DICT = {}

    def get_DICT(self):
        """The two dictionaries themselves (never copies): (mask_DICT, idx_DICT)."""
        return self.mask_DICT, self.idx_DICT
