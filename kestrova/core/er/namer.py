"""Placeholder, replaced by the real Namer."""


class Namer:
    def __init__(self, *args, **kwargs):
        pass
