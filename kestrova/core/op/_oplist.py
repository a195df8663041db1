"""What the operator families share: the self-check of ``get_op_list`` and the wrapper
that keeps numpy's floating-point warnings inside their operators."""
import functools

import numpy as np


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


def quiet_operators(cls):
    """Wraps every operator of ``cls.op_list`` so that numpy's floating-point warnings
    (invalid value, division by zero, overflow) stay inside it: NaN and infinities are
    these operators' documented results, not faults to report. A caller who asks numpy
    for another treatment (``np.errstate(divide="raise")``, say) keeps it. Returns ``cls``."""
    for name in cls.op_list:
        setattr(cls, name, _quiet(getattr(cls, name)))
    return cls


def _quiet(fn):
    @functools.wraps(fn)
    def quiet(*args, **kwargs):
        state = np.geterr()
        # The keys are three of errstate's own and the values geterr's; the checker reads
        # the built dict as any text to any text.
        with np.errstate(**{  # pyright: ignore[reportArgumentType]
                kind: "ignore" if state[kind] == "warn" else state[kind] for kind in ("invalid", "divide", "over")}):
            return fn(*args, **kwargs)
    return quiet
