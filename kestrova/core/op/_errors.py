"""The errors a definition can meet, worded once for every operator family: a wrong
argument count, a column or frame that does not exist, an unknown statistic. Each
message starts with the definition as written, so that a batch of many definitions
points at the one that failed. Relies on nothing but the statistics' list.
"""
from . import _stats


class ArgumentCountError(TypeError, ValueError, IndexError):
    """A definition with a number of arguments its operator does not take.

    A ``TypeError``, as a call with the wrong number of arguments is, and also a
    ``ValueError`` and an ``IndexError``: the types such a definition raised before its
    count was checked, which handlers written for them still catch."""


# a traceback shows it where it is offered, not where it is defined
ArgumentCountError.__module__ = "kestrova.core.op"


def _counts_text(counts):
    """Served counts as words: (3,) "3", (3, 4) "3 or 4", (8, 9, 10) "8 to 10", (1, None)
    "1 or more"."""
    low, high = counts[0], counts[-1]
    if high is None:
        return "%d or more" % low
    if low == high:
        return "%d" % low
    if high == low + 1:
        return "%d or %d" % (low, high)
    return "%d to %d" % (low, high)


def count_error(definition, op, counts, given, layout=None, what="argument"):
    """The error for ``given`` arguments (or ``what`` else is counted) to the operator
    ``op`` that takes ``counts`` (ascending served counts; None as the last: no upper
    bound), with the arguments' layout in parentheses where it helps. ``definition``
    None: the caller that knows the definition puts it in front."""
    shape = "" if layout is None else " (%s)" % layout
    text = "%s takes %s %s%s%s, %d given" % (op, _counts_text(counts), what, "" if counts == (1,) else "s", shape,
                                             given)
    return ArgumentCountError(text if definition is None else "%s: %s" % (definition, text))


def missing_column(definition, col, df_name):
    """KeyError for a column that the frame does not hold."""
    return KeyError("%s: %r is no column of the frame %r" % (definition, col, df_name))


def missing_frame(definition, df_name, stored):
    """KeyError for a frame that the container does not hold, listing those it does."""
    return KeyError("%s: %r is no frame of the container (frames: %s)"
                    % (definition, df_name, ", ".join(map(repr, stored))))


def unknown_statistic(definition, family, stat):
    """ValueError for a statistic ``family`` does not serve, listing those it does (read
    from the kernels' list)."""
    return ValueError("%s: %s has no statistic %r: it serves %s"
                      % (definition, family, stat, ", ".join(_stats.names(family))))

