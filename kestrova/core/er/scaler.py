"""Placeholder, replaced by the real Scaler."""


class Scaler:
    def __init__(self, *args, **kwargs):
        pass
