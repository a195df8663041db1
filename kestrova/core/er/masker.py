"""Masks of a container, by name: the boolean array over the rows of "T0"
(``mask_DICT``) and the ascending uint32 positions of its true rows (``idx_DICT``).
The container fills both; this object holds them and hands them out for a use, checked
against the row count of the frame they are used on: a mask is stored as it is given,
but one of another length never selects rows."""
import numpy as np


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

    def stored(self, mask_name):
        """The stored array of mask ``mask_name``; KeyError saying it is an unknown mask and
        listing the stored names."""
        try:
            return self.mask_DICT[mask_name]
        except (KeyError, TypeError):
            stored = ", ".join(repr(m) for m in sorted(self.mask_DICT, key=str)) or "none"
            raise KeyError("unknown mask %r: the stored masks are %s" % (mask_name, stored)) from None

    def mask_of(self, mask_name, n_rows, df_name="T0"):
        """The stored array of mask ``mask_name``, to be used on the frame ``df_name`` of
        ``n_rows`` rows. KeyError for an unknown name, listing the stored ones;
        ValueError naming the mask and both lengths when its length is not ``n_rows``."""
        mask = self.stored(mask_name)
        n_mask = int(np.size(mask))
        if n_mask != n_rows:
            raise ValueError("mask %r has %d entries but the frame %r it is used on has %d rows"
                             % (mask_name, n_mask, df_name, n_rows))
        return mask

    def positions_of(self, mask_name, n_rows, df_name="T0"):
        """The stored row positions of mask ``mask_name``, checked as ``mask_of`` does."""
        self.mask_of(mask_name, n_rows, df_name)
        return self.idx_DICT[mask_name]

    def reorder(self, order):
        """The rows of "T0" were put in the order ``order`` (old positions, new order):
        every mask over that many rows follows them, in both forms. Masks of another
        length select no rows anyway and stay as they are."""
        n = len(order)
        new_at = np.empty(n, dtype=np.int64)
        new_at[order] = np.arange(n)
        for name, mask in self.mask_DICT.items():
            if np.size(mask) != n:
                continue
            self.mask_DICT[name] = mask[order]
            self.idx_DICT[name] = np.sort(new_at[self.idx_DICT[name]]).astype(np.uint32)
