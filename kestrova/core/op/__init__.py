"""The feature generator and the operator families."""
OP_DICT = {}
