"""Placeholder, replaced by the real Idxer."""


class Idxer:
    def __init__(self, *args, **kwargs):
        pass
