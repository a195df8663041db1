"""Cache of fitted operator parameters (z-score mean and std, bin bounds), keyed by
frame and column name; an entry once stored is reused."""


class Scaler:
    def __init__(self):
        self.scale_DICT = {}

    def get_DICT(self):
        """``scale_DICT`` itself, so that every caller sees the same entries."""
        return self.scale_DICT
