"""The self-check shared by the operator families that carry ``get_op_list``."""


def check_op_list(cls):
    """The operator list of a family class, after checking that it names exactly the
    class's callable members other than ``get_op_list``."""
    found = [n for n in dir(cls) if not n.startswith("__") and callable(getattr(cls, n))]
    found.remove("get_op_list")
    less = set(found) - set(cls.op_list)
    more = set(cls.op_list) - set(found)
    if less or more:
        raise AssertionError("less = " + repr(less) + ", more = " + repr(more))
    return cls.op_list
