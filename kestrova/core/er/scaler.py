"""Cache of fitted operator parameters (z-score mean and std, bin bounds), keyed by
frame and column name; an entry once stored is reused."""


class Scaler:
    """Fitted operator parameters of one container.

    Attributes
    ----------
    scale_DICT : dict
        "frame.column" (plus ".mask") -> {"mean", "std"} of a z-score, or
        "frame.output" -> {"min", "max"} of equal-width bins.
    """

    def __init__(self):
        self.scale_DICT = {}

    def get_DICT(self):
        """``scale_DICT`` itself (never a copy), so every caller sees the same entries.

        Returns
        -------
        dict
        """
        return self.scale_DICT
