"""Value-code tables of hashed columns, keyed by frame name, "." and column name:
``k2v_DICT`` maps a column's values to codes, ``v2k_DICT`` codes back to values."""


class Hasher:
    def __init__(self):
        self.k2v_DICT = {}
        self.v2k_DICT = {}
