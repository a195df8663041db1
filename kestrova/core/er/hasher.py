"""Value-code tables of hashed columns, keyed by frame name, "." and column name:
``k2v_DICT`` maps a column's values to codes, ``v2k_DICT`` codes back to values."""


class Hasher:
    """Value-code tables of hashed columns, made by ``Tabulon.hash``.

    Attributes
    ----------
    k2v_DICT : dict
        "frame.column" -> {value: code}.
    v2k_DICT : dict
        "frame.column" -> {code: value}.
    """

    def __init__(self):
        self.k2v_DICT = {}
        self.v2k_DICT = {}
