"""Placeholder, replaced by the real Masker."""


class Masker:
    def __init__(self, *args, **kwargs):
        pass
