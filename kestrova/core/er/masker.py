"""Masks of a container, by name: the boolean array over the rows of "T0"
(``mask_DICT``) and the ascending uint32 positions of its true rows (``idx_DICT``).
The container fills both; this object only holds them."""


class Masker:
    """Masks of one container, filled by ``Tabulon.set_mask``.

    Attributes
    ----------
    mask_DICT : dict
        Mask name -> flat bool array over the rows of "T0".
    idx_DICT : dict
        Mask name -> ascending uint32 positions of the elements equal to 1.
    """

    def __init__(self):
        self.mask_DICT = {}
        self.idx_DICT = {}

    def get_DICT(self):
        """The two dictionaries themselves (never copies).

        Returns
        -------
        (dict, dict)
            ``(mask_DICT, idx_DICT)``.
        """
        return self.mask_DICT, self.idx_DICT
