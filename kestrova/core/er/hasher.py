"""Placeholder, replaced by the real Hasher."""


class Hasher:
    def __init__(self, *args, **kwargs):
        pass
