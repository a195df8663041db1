"""Regenerates docs/reference.md, the reference of what a definition can say.

Read off the package itself: the operator lists and docstrings of the families, the
kernels' list of statistics (``kestrova.core.op._stats``, exported by ``_kernels``) and,
for the worked examples, what ``fe_go`` stores when it runs them on a small table. The
texts written here are the ones the list of statistics cannot hold: each statistic's
formula, ddof and minimum count (a statistic the kernels list without a text here, or a
text for one they do not list, stops the generator), the definition forms of the group
family, and the rules on time, missing values and masks. Run after changing an operator,
a docstring of one or the list of statistics:

    python tools/gen_reference.py          # rewrite docs/reference.md
    python tools/gen_reference.py --check  # exit 1 when it is out of date
"""
import argparse
import datetime
import inspect
import os
import sys

import numpy as np
import polars as pl

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = os.path.join(ROOT, "docs", "reference.md")

# name -> (formula, ddof, minimum count). n counts the rows that take part and hold a
# value (for the two-column statistics: the pairs where both hold one); the result is
# NaN under the minimum count. Sums run in float64 over deviations from the mean.
STAT_TEXTS = {
    "mean": ("sum(x) / n", "", "1"),
    "std": ("sqrt(var)", "1", "2"),
    "var": ("sum((x - mean)^2) / (n - 1)", "1", "2"),
    "min": ("smallest x", "", "1"),
    "max": ("largest x", "", "1"),
    "sum": ("sum(x); NaN, not 0, without a value", "", "1"),
    "count": ("rows taking part, with or without a value", "", "0 (gives 0)"),
    "nonan": ("rows holding a value", "", "0 (gives 0)"),
    "nan": ("rows without a value (NaN or null)", "", "0 (gives 0)"),
    "median": ("middle value (mean of the middle two for an even n)", "", "1"),
    "skew": ("n * sqrt(n - 1) / (n - 2) * m3 / m2^1.5, m_k = sum((x - mean)^k); 0 without spread",
             "bias-corrected", "3"),
    "kurt": ("n (n + 1) (n - 1) m4 / ((n - 2) (n - 3) m2^2) - 3 (n - 1)^2 / ((n - 2) (n - 3)); "
             "excess kurtosis, 0 without spread", "bias-corrected", "4"),
    "zscore": ("(own value - mean) / std of the window or group; 0 where std is 0", "1", "2"),
    "rank": ("(below + (equal + 1) / 2) / n: percentile rank of the row's own value, ties averaged "
             "(equal counts the own value)", "", "1"),
    "corr": ("sum((x - mean_x)(y - mean_y)) / sqrt(sum((x - mean_x)^2) sum((y - mean_y)^2)), "
             "within [-1, 1]; NaN without spread", "", "2"),
    "cov": ("sum((x - mean_x)(y - mean_y)) / (n - 1)", "1", "2"),
    "beta": ("cov(x, y) / var(x): the slope of y on x, x the first value column; NaN where var(x) is 0",
             "", "2"),
}

# The families as a definition reaches them, in the order the feature generator tries them.
FAMILIES = [
    ("One column", "kestrova.core.op.op_1", "OP_1",
     "`op(col)`; the operators ending in `_v` take numbers after the column "
     "(`zscore_v(col, mean, std[, mask=M])`: a text in place of a number asks for that "
     "statistic to be fitted; `bin_v(col, k)` fits its bounds).",
     ["log_abs(n1)", "zscore_v(n1, mean, std)", "rank(n1)"]),
    ("One column, old compiled forms", "kestrova.core.op.op_1_numba_old", "OP_1_numba",
     "`numba_<op>(col)`: the compiled one-column operator `<op>`.",
     ["numba_abs(n1)"]),
    ("Two operands", "kestrova.core.op.pairix", "Pairix",
     "`op(a, b)`; each operand is a column or a number; the weighted blends (`_v`) take a "
     "weight after them (`amean_v(a, b, 0.3)`). In the three-letter codes the first and "
     "third letters are quantities and the middle one joins them: o = a, a = (a + b), "
     "t = (a - b), m = a * b, g = |a - b|, n = min(a, b), x = max(a, b), p = square and "
     "q = square root of the operand of its place; d divides, m multiplies, t subtracts, "
     "a adds, g takes |left - right|.",
     ["ndo(n1, n2)", "ret(n1, n2)", "gt(n1, n2)"]),
    ("Three operands", "kestrova.core.op.op_3", "OP_3",
     "`op(a, b, c)`; each operand is a column or a number; `wmean3_v` takes a weight after them.",
     ["clip3(n1, 0, n2)"]),
    ("Many columns", "kestrova.core.op.op_m", "OP_m",
     "`op(c1, c2, ...)`: columns only, read side by side as one matrix.",
     ["max_m(n1, n2)"]),
    ("Dates and texts", "kestrova.core.op.op_other", "OP_other",
     "`op(col)`; `days_diff(col, other)` and `seconds_diff(col, other)` take a second column "
     "or a date text; `substr(col, i, j)`.",
     ["dow(date)", "days_diff(date, 2024-01-01)"]),
    ("Groups, windows and merges", "kestrova.core.op.cohortix", "Cohortix", None,
     ["x(di, ii)", "roll(mean, ii, n1, ti, 2)", "roll(sum, ii, n2, date, 2)", "roll(beta, ii, n2, n1, ti, 3)", "agg(std, ii, n1)",
      "agg(zscore, ii, n1)", "gp(max, ii, n1)", "merge(T0.ii, ii, ii, gp(max, ii, n1))",
      "merge_roll(sum, ii, ti, ti, n1, 2, 1, 0)"]),
]

GROUP_FORMS = [
    ("`x(k1, k2, ...)`", "group id of the key tuple (int32; one integer key column is its own id); "
     "the definition's text names the column, and `x(di, ii)` can stand as a key below"),
    ("`roll(stat, key, col, time, k)`", "statistic of `col` over the rows of the row's group whose "
     "`time` lies in (t - k, t]"),
    ("`roll(stat, key, x, y, time, k)`", "the same for the two-column statistics (corr, cov, beta)"),
    ("`agg(stat, key, col)`, `agg(stat, key, x, y)`", "statistic of the row's whole group, on every row"),
    ("`gp(stat, key, col)`, `gp(stat, key, x, y)`", "one value per group, stored in the group-key "
     "table (\"T0.x<di__ ii>\" for the key `x(di, ii)` of \"T0\"), or in the frame that a "
     "`df_name=F` item (fourth argument, or fifth after two columns) names; a frame F that holds "
     "columns of its own gets each group's value on the row of its key, and its key column must "
     "hold each key once and only keys that have rows (else ValueError, F left as it was)"),
    ("`... , mask=M)`", "a last item `mask=M` of roll, agg and gp: only the rows of mask M enter "
     "the statistic (every row still gets a value)"),
    ("`zscore_agg(col, key, ...)`", "`agg(zscore, key, col, ...)`"),
    ("`merge(table, left_on, right_on, col)`", "column `col` of frame `table` for every row: a left "
     "join of `left_on` on `right_on` (NaN or null where no key matches; a null key meets the null key)"),
    ("`merge_roll(stat, key, time, time_R, col, k, shift_t, shift_k)`", "both sides from the record's "
     "frame (the last three arguments integers): statistic of `col` over the rows of the same key whose "
     "`time_R` lies in (t - shift_t - k, t - shift_t], leaving out the newest `shift_k` of them"),
    ("`merge_roll(stat, table_R, key_L, key_R, time_L, time_R, col, k[, shift_t[, shift_k]])`",
     "the same over the rows of the frame `table_R`"),
]

HEADER = """# kestrova reference

Generated by `tools/gen_reference.py` from the operator families, the kernels' list of
statistics and runs of the worked examples (`make reference` rewrites it; a test fails
while it is stale). `help(ks.Tabulon.fe_go)` and the docstrings give the calls.

## Definitions

`dm.fe_go([...])` takes a list of definition texts: `op(arg, ...)` or `alias = op(arg, ...)`.
An argument is a column name, a nested definition (its text names its column), a number, a
statistic name, or one of the items `mask=NAME` (last argument of roll, agg, gp and
zscore_v) and `df_name=NAME` (gp). Definitions are parsed, never evaluated as code; an
operator that no family serves is refused (`AssertionError: ..., [op] is not valid!`).
The result of a definition is stored as a column named by its alias or its text.
"""

RULES = """## Windows and time

`roll` and `merge_roll` hold, for a row at time t, the rows of its group whose time lies in
(t - k, t] (for merge_roll (t - shift_t - k, t - shift_t], less the newest `shift_k`).
The window counts in the time column's own unit:

| time column | k counts in | compared |
| --- | --- | --- |
| integers | the integers' unit | exactly, as integers (never rounded through float64) |
| floats | the floats' unit | as float64 |
| Date | days | as whole days |
| Datetime | the column's time unit ("ms", "us", "ns": a window of 100 on a Datetime("us") column spans 100 microseconds) | as integers of that unit |
| Duration | the column's time unit, as for Datetime | as integers of that unit |

## Missing values, infinities and masks

- The group statistics skip NaN and null values: they count for `count` and `nan`, not for
  `nonan` nor any other statistic. A window or group without a value gives NaN (the
  counts give 0); sums run in float64.
- An infinity in a window or group makes mean and sum +inf, -inf or NaN (both signs),
  and var, std, skew, kurt, zscore NaN, as numpy does; a pair holding an infinity makes
  corr, cov and beta NaN.
- With `mask=M`, the rows where mask M is false enter no statistic; agg and roll still
  give every row a value and gp every group; rank places a row outside the mask as if it
  were added to the masked values, so no rank exceeds 1. The mask name enters no table
  name: masked and unmasked statistics on one key share one grouping.
- The elementwise families keep NaN as NaN (see each operator); integer and boolean
  columns are computed in float64 (never wrapped), and a boolean column with nulls is read
  as float64 with NaN. With `CONST.INF_AS_NA` the division-like pairwise operators give NaN
  in place of infinities.

## Z-scores: which ddof

| form | mean and std of | std's ddof |
| --- | --- | --- |
| `zscore_v(col, mean, std)` | the whole column (or the rows of its `mask=` item), fitted once and cached | 0 (numpy's `nanstd`) |
| `agg(zscore, key, col)`, `zscore_agg(col, key)`, `roll(zscore, ...)` | the row's group or window | 1 |
| `dm.get_cols_numpy_cszscore(keys, cols)` | the groups of `keys` (it builds `agg(zscore, ...)`) | 1 |
| `dm.get_cols_numpy_cszscore(keys, cols, cs=False)` | the whole column (it builds `zscore_v`) | 0 |

A zero std gives 0 in every form.
"""


def _one_line(text):
    """The first paragraph of a docstring as one line of a table cell."""
    para = inspect.cleandoc(text or "").split("\n\n")[0]
    return " ".join(para.split()).replace("|", "\\|")


def _arguments(fn):
    params = list(inspect.signature(fn).parameters.values())
    return ", ".join(str(p).replace(" ", "") if p.default is inspect.Parameter.empty else
                     "%s=%r" % (p.name, p.default) for p in params)


def _operators(cls):
    rows = ["| operator | arguments | gives |", "| --- | --- | --- |"]
    for name in cls.op_list:
        fn = getattr(cls, name, None)
        if fn is None:  # the old compiled forms all run through one entry
            args, text = "x", "The compiled form of `%s`; as `OP_1.%s`." % ((name.split("_", 1)[1],) * 2)
        else:
            args, text = _arguments(fn), _one_line(fn.__doc__)
        rows.append("| `%s` | `%s` | %s |" % (name, args, text))
    return rows


def _statistics():
    from kestrova.core.op import _stats

    names = [s.name for s in _stats.STATISTICS]
    missing = [n for n in names if n not in STAT_TEXTS]
    extra = [n for n in STAT_TEXTS if n not in names]
    if missing or extra:
        raise SystemExit("gen_reference: statistics without a text here: %s; texts for no statistic: %s"
                         % (missing, extra))
    rows = ["| statistic | columns | formula | ddof | minimum n | result | roll | agg | gp | merge_roll |",
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for s in _stats.STATISTICS:
        formula, ddof, least = STAT_TEXTS[s.name]
        serves = ["yes" if getattr(s, f) else "" for f in ("roll", "agg", "gp", "merge_roll")]
        rows.append("| `%s` | %d | %s | %s | %s | %s | %s |" % (
            s.name, s.arity, formula.replace("|", "\\|"), ddof or "-", least, s.dtype, " | ".join(serves)))
    return rows


def _example_frame():
    ti = np.repeat(np.arange(4, dtype=np.int32), 2)
    return pl.DataFrame({
        "ti": ti,
        "di": ti // 2,
        "ii": np.tile(np.arange(2, dtype=np.int32), 4),
        "n1": np.array([1.0, -2.0, 4.0, np.nan, -8.0, 3.0, 2.0, 5.0], np.float32),
        "n2": np.array([2.0, 4.0, 1.0, 3.0, 5.0, 2.0, 6.0, 1.0], np.float32),
        "date": [datetime.date(2024, 1, 5) + datetime.timedelta(days=int(t)) for t in ti],
    })


def _cell(v):
    if v is None:
        return "null"
    if isinstance(v, (float, np.floating)):
        return "NaN" if np.isnan(v) else "%.6g" % v
    return str(v)


def _frame_rows(frame):
    rows = ["| " + " | ".join(frame.columns) + " |", "|" + " --- |" * frame.width]
    rows += ["| " + " | ".join(_cell(v) for v in row) + " |" for row in frame.rows()]
    return rows


def _example(definition):
    """The column ``fe_go`` stores for ``definition`` on the example frame, and where."""
    from kestrova.core.Tabulon import Tabulon

    dm = Tabulon(_example_frame(), dtype="float64")
    dm.fe_go([definition], verbose=0)
    frame = next(name for name, f in dm.df_dict.items() if definition in f.columns)
    values = dm.df_dict[frame][definition]
    return frame, values


def _examples(definitions):
    rows = []
    for d in definitions:
        frame, values = _example(d)
        where = "" if frame == "T0" else " (in the frame \"%s\")" % frame
        rows.append("- `%s` -> %s%s: %s" % (d, values.dtype, where, ", ".join(_cell(v) for v in values.to_list())))
    return rows


def render():
    import importlib

    out = [HEADER, "## The example table", "",
           "Each worked example below ran `Tabulon(df, dtype=\"float64\").fe_go([definition])` on this "
           "frame `df` (stored as \"T0\"; `ii` is the key, `ti` the time) and shows the column it stored:", ""]
    out += _frame_rows(_example_frame()) + ["", "## Operator families", ""]
    for title, module, cls_name, form, examples in FAMILIES:
        cls = getattr(importlib.import_module(module), cls_name)
        out += ["### %s (`%s`, %d operators)" % (title, cls_name, len(cls.op_list)), ""]
        out += [_one_line(cls.__doc__), ""]
        if form is not None:
            out += ["Definition form: " + form, ""]
            out += _operators(cls)
        else:
            out += ["| definition | gives |", "| --- | --- |"]
            out += ["| %s | %s |" % (f, t) for f, t in GROUP_FORMS]
        out += ["", "Worked example%s:" % ("s" if len(examples) > 1 else ""), ""]
        out += _examples(examples) + [""]
    out += ["## Statistics", "",
            "The statistics of roll, agg, gp and merge_roll, in the kernels' order. x and y are the "
            "first and second value columns (`roll(beta, key, x, y, time, k)` regresses y on x); n "
            "counts the values that take part; under the minimum n the result is NaN. Results are "
            "float32 or int32 as the column says.", ""]
    out += _statistics() + ["", RULES]
    return "\n".join(out).rstrip("\n") + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when docs/reference.md is out of date")
    args = parser.parse_args(argv)
    text = render()
    if args.check:
        try:
            with open(TARGET, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            print("docs/reference.md is stale: run `make reference`", file=sys.stderr)
            return 1
        return 0
    os.makedirs(os.path.dirname(TARGET), exist_ok=True)
    with open(TARGET, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
