"""A session against a fresh build: a random walk of setters, hashes, masks, sorts, drops
and batches over three frames, after every step of which each definition the walk has
asked for and the container holds as built has the bits that a new container, given
only the current inputs and masks, builds for it (or both fail with one error type).

The walk is short in the suite; ``KESTROVA_SESSION_STEPS`` asks for a long one (about
that many steps in all).
"""
import itertools
import os
import re

import numpy as np
import polars as pl
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from kestrova.core.Tabulon import Tabulon
from kestrova.core.er.namer import parse_definition
from kestrova.core.op.cohortix import get_df_name_keys

NAN = float("nan")
# Values are whole numbers (and NaN), so that sums are exact in any row order: a sorted
# frame then gives the same bits whether a definition was built before or after the sort.
VALUES = [-2.0, -1.0, 0.0, 1.0, 3.0, NAN]

# frame -> rows at the start, and its columns by kind (value, key, time); "rid" numbers the rows of T0
FRAMES = {
    "T0": (8, {"g": "key", "a": "key", "b": "key", "t": "time", "n1": "value", "n2": "value", "n3": "value"}),
    "G": (4, {"g": "key", "a": "key", "b": "key", "w": "value"}),
    "H": (6, {"g": "key", "u": "time", "y": "value"}),
}
MASKS = ("k1", "k2")

# Definitions by level: an alias reads only aliases of lower levels, so a fresh container
# builds the aliases in this order. (text, level); the frame of the result follows from it.
ALIASES = [
    ("s = add(n1, n2)", 0), ("s = mul(n1, n3)", 0), ("p = dif(n2, n3)", 0),
    ("m = agg(mean, g, n1)", 0), ("m = agg(max, g, n2, mask=k1)", 0),
    ("A = add(n1, n2)", 0),
    ("b2 = mul(s, n3)", 1), ("b2 = add(s, p)", 1), ("B = mul(A, n2)", 1),
    ("c = add(m, b2)", 2), ("C = agg(mean, g, B)", 2),
    ("D = add(C, n1)", 3),
]
PLAIN = [
    "add(n1, n2)",
    "mul(add(n1, n2), n3)",
    "agg(sum, g, s)",
    "agg(mean, x(a, b), n2)",
    "agg(mean, g, n2, mask=k1)",
    "agg(sum, g, add(n1, n3), mask=k2)",
    "roll(max, g, n3, t, 4, mask=k1)",
    "roll(mean, g, n1, t, 3)",
    "roll(sum, g, b2, t, 2, mask=k2)",
    "gp(mean, g, n1)",
    "merge(T0.g, g, g, gp(mean, g, n1))",
    "merge(G, g, g, w)",
    "merge(G, x(a, b), x(a, b), w)",
    "merge_roll(mean, H, g, g, t, u, y, 3)",
    "add(merge_roll(sum, H, g, g, t, u, y, 2), c)",
]
# A gp into a named frame: one it made itself and then finds with other keys (beside the
# default table of the same grouping), and one the user holds, its keys in another order
# and not all of them; and the merges that bring either back to the rows.
INTO_FRAMES = [
    "gp(mean, g, n1, df_name=GP)",
    "gp(sum, g, n2, df_name=GP)",
    "gp(mean, g, n1, df_name=G)",
    "merge(GP, g, g, gp(sum, g, n2, df_name=GP))",
    "merge(G, g, g, gp(mean, g, n1, df_name=G))",
]
DEFINITIONS = [text for text, _ in ALIASES] + PLAIN + INTO_FRAMES
MASKED = [text for text in DEFINITIONS if "mask=" in text]
LEVEL = dict(ALIASES)
FIRST = {}  # alias -> its first text in the table
for _text, _ in ALIASES:
    FIRST.setdefault(_text.split("=")[0].strip(), _text)


def reads_aliases(text):
    body = text.split("=", 1)[1] if alias_of(text) else text
    return [w for w in dict.fromkeys(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", body)) if w in FIRST]


def inputs_read(text):
    """(frame, column) of the inputs ``text`` names, directly or through any text of the
    aliases it reads; T0 always, another frame where the text names it."""
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
    for name in reads_aliases(text):
        for other, _ in ALIASES:
            if alias_of(other) == name:
                words |= {c for _, c in inputs_read(other)}
    return [(frame, c) for frame, (_, kinds) in FRAMES.items() if frame == "T0" or frame in words
            for c in sorted(kinds) if c in words]


def alias_of(text):
    head = text.split("(", 1)[0]
    return head.split("=")[0].strip() if "=" in head else None


# The definitions whose inputs lie in more than one place: those that read aliases (built
# with what they read, they make the chains whose middles are replaced, dropped or met by a
# column of their name in another frame) and those that read another frame's columns.
LINKED = [text for text in DEFINITIONS if reads_aliases(text) or len({f for f, _ in inputs_read(text)}) > 1]


def where(text):
    """(frame, column) of a definition's result."""
    alias = alias_of(text)
    body = text.split("=", 1)[1].strip() if alias else text
    if body.startswith("gp("):
        args = [a.strip() for a in body[3:-1].split(",")]
        into = [a.split("=")[1].strip() for a in args if a.startswith("df_name")]
        return (into[0] if into else get_df_name_keys("T0", [args[1]])), alias or text
    return "T0", alias or text


def bits(s):
    """A column as comparable bytes: its type, where it is null, and its values."""
    nulls = s.is_null().to_numpy()
    values = s.to_numpy() if not s.null_count() else s.fill_null(0).to_numpy()
    return str(s.dtype), nulls.tobytes(), np.ascontiguousarray(values).tobytes()


def outcome(dm, text):
    frame, col = where(text)
    return ("ok",) + bits(dm.df_dict[frame][col])


def reference(inputs, masks, aliases, texts):
    """What a new container holding only ``inputs`` ({frame: {column: Series}}) and
    ``masks`` gives for each of ``texts``, once the current aliases (texts in level order)
    are built: ("ok", bits...) or ("error", type). A text that is not an alias's current
    definition is built last, each one read before the next overwrites anything. A text
    that fails where an alias it reads failed fails with that alias's error: a batch
    meets it first."""
    dm = Tabulon()
    for frame, cols in inputs.items():
        dm.df_dict[frame] = pl.DataFrame()  # a frame emptied by drops is still held
        for col, s in cols.items():
            dm.set_by_col(col, s, frame, dtype="int64")  # stored as it is
    for name, mask in masks.items():
        dm.set_mask(mask, name)
    got = {}

    by_alias = {alias_of(text): text for text in aliases}

    def build(text):
        try:
            dm.fe_go([text], verbose=0)
            got[text] = outcome(dm, text)
        except Exception as e:
            failed = [got[by_alias[a]] for a in reads_aliases(text) if a in by_alias and got[by_alias[a]][0] == "error"]
            got[text] = failed[0] if failed else ("error", type(e).__name__)

    for text in aliases:
        build(text)
    current = set(aliases)
    for text in sorted(texts, key=lambda t: alias_of(t) is not None):
        if text not in current:
            build(text)
    return {text: got[text] for text in texts}


STEPS = [0, 0]  # steps and sequences run in this process


class Session(RuleBasedStateMachine):
    """The container under test and the walk's own account of its inputs: the input
    columns of each frame, the masks by row id (they move with their rows), the current
    text of each alias, and every definition asked for."""

    @initialize(data=st.data())
    def start(self, data):
        STEPS[1] += 1
        self.dm = Tabulon()
        self.inputs = {}
        for frame, (n, kinds) in FRAMES.items():
            cols = {c: data.draw(column(kind, n, frame)) for c, kind in kinds.items()}
            if frame == "T0":
                cols["rid"] = pl.Series("rid", np.arange(n, dtype=np.int64))
            self.dm.set_by_df(pl.DataFrame(cols), df_name=frame)
            self.inputs[frame] = set(cols)
        self.masks = {}  # name -> mask indexed by row id
        if data.draw(st.booleans()):
            # masks stored from the start: every sort of T0 carries them
            for name in MASKS:
                self.store_mask(name, data.draw(st.lists(st.booleans(), min_size=8, max_size=8)),
                                data.draw(st.booleans()))
        self.alias = {}  # alias -> its current text
        self.asked = set()

    # ---- the steps

    @rule(data=st.data(), how=st.sampled_from(["col", "df", "cols"]))
    def store(self, data, how):
        # most often T0, whose columns the definitions read
        frame = data.draw(st.sampled_from(["T0", "T0", "G", "H"]))
        n, kinds = FRAMES[frame]
        names = data.draw(st.lists(st.sampled_from(sorted(kinds)), min_size=1, max_size=2, unique=True))
        self.put(data, frame, names, how)

    @precondition(lambda self: self.asked)
    @rule(data=st.data(), how=st.sampled_from(["col", "df", "cols"]), ask=st.booleans())
    def replace_what_a_definition_reads(self, data, how, ask):
        # an input of a definition asked for, in any frame, directly or through its aliases;
        # the definition asked for again now or later (a stale mark meets what comes between)
        asked = sorted(self.asked)
        text = data.draw(st.sampled_from(asked + self.built_across()))
        read = inputs_read(text)  # (another frame's columns the more often)
        frame, col = data.draw(st.sampled_from(read + [src for src in read if src[0] != "T0"]))
        self.put(data, frame, [col], how)
        if ask:
            self.ask(text, again=False)

    @precondition(lambda self: self.built_across())
    @rule(data=st.data(), how=st.sampled_from(["col", "df", "cols"]))
    def replace_what_a_definition_reads_elsewhere(self, data, how):
        # a column of another frame that a definition held as built reads: the other
        # side of a merge, its keys included
        text = data.draw(st.sampled_from(self.built_across()))
        frame, col = data.draw(st.sampled_from([src for src in inputs_read(text) if src[0] != "T0"]))
        self.put(data, frame, [col], how)

    def built_across(self):
        marks = self.dm.namer.name_exist
        return [t for t in sorted(self.asked) if marks.get(t, False) and any(f != "T0" for f, _ in inputs_read(t))]

    def height(self, frame):
        """Rows of a column stored into ``frame`` now: its height, or the walk's own for a
        frame emptied by drops (a gp into an emptied G lays it out one row a group)."""
        stored = self.dm.df_dict[frame]
        return stored.height if stored.width else FRAMES[frame][0]

    def laid_out(self, frame):
        """Whether ``frame`` is a table that a gp laid out, one row a group: its columns
        are the gp's, laid out again with its keys, and the walk stores none of its own
        there until drops have emptied it."""
        return bool(self.dm.df_dict[frame].width) and frame in self.dm.idxer.key_table_sources

    def put(self, data, frame, names, how):
        if self.laid_out(frame):
            return
        n, kinds = self.height(frame), FRAMES[frame][1]
        cols = {c: data.draw(column(kinds[c], n, frame)) for c in names}
        if how == "col":
            for c, s in cols.items():
                self.dm.set_by_col(c, s.to_numpy(), df_name=frame)
        elif how == "df":
            self.dm.set_by_df(pl.DataFrame(cols).to_pandas(), df_name=frame)
        else:
            self.dm.drop([c for c in cols if c in self.dm.df_dict[frame].columns], df_name=frame, verbose=False)
            self.dm.set_by_cols(list(cols), np.column_stack([s.to_numpy() for s in cols.values()]),
                                df_name=frame, n_jobs=1)
        self.inputs[frame] |= set(cols)

    @rule(data=st.data(), frame=st.sampled_from(["G", "H"]), alias=st.sampled_from(["s", "b2", "m", "B"]),
          ask=st.booleans())
    def store_under_an_alias_elsewhere(self, data, frame, alias, ask):
        self.store_elsewhere(data, frame, alias, ask)

    @precondition(lambda self: self.unmarked_aliases())
    @rule(data=st.data(), frame=st.sampled_from(["G", "H"]), ask=st.booleans())
    def store_under_an_unmarked_alias_elsewhere(self, data, frame, ask):
        # an alias whose inputs were replaced since it was built meets a column of its
        # name in another frame
        self.store_elsewhere(data, frame, data.draw(st.sampled_from(self.unmarked_aliases())), ask)

    def unmarked_aliases(self):
        marks = self.dm.namer.name_exist
        return [a for a, text in sorted(self.alias.items()) if not marks.get(text, False)]

    def store_elsewhere(self, data, frame, alias, ask):
        """Stores a column named ``alias`` in ``frame``; with ``ask``, asks for a definition
        that reads the alias (those asked for before the more often: what they read is
        defined)."""
        if self.laid_out(frame):
            return
        self.dm.set_by_col(alias, data.draw(column("value", self.height(frame))).to_numpy(), df_name=frame)
        self.inputs[frame].add(alias)
        readers = [t for t in sorted(self.asked) + DEFINITIONS if alias in reads_aliases(t)]
        if ask and readers:
            self.ask(data.draw(st.sampled_from(readers)), again=False)

    @rule(data=st.data(), how=st.sampled_from(["assign", "replace_column", "drop_insert", "scatter"]))
    def change_behind_the_back(self, data, how):
        # a frame put in df_dict by hand is stored as the setters store; a change made in
        # place through the frame library goes unseen by the record, so the walk asks for
        # everything again, and no grouping or time order kept from before may serve it
        frame = data.draw(st.sampled_from(sorted(FRAMES)))
        n, kinds = self.height(frame), FRAMES[frame][1]
        stored = self.dm.df_dict[frame]
        # key and time columns: what a roll, agg, gp or merge_roll keeps is laid out from them
        held = sorted(c for c in self.inputs[frame] if kinds.get(c) in ("key", "time") and c in stored.columns)
        if not held:
            return
        col = data.draw(st.sampled_from(held))
        new = data.draw(column(kinds[col], n, frame)).alias(col).cast(stored[col].dtype)
        pos = stored.get_column_index(col)
        if how == "assign":
            self.dm.df_dict[frame] = stored.with_columns(new)
            return
        if how == "replace_column":
            stored.replace_column(pos, new)
        elif how == "drop_insert":
            stored.drop_in_place(col)
            stored.insert_column(pos, new)
        else:  # the Series taken out is the frame's only owner: scatter writes in place
            s = stored.drop_in_place(col)
            s.scatter(np.arange(n), new)
            stored.insert_column(pos, s)
        current = {alias_of(t): t for t in self.alias.values()}
        texts = [t for t in self.asked if alias_of(t) is None or current.get(alias_of(t)) == t]
        for text in sorted(texts, key=lambda t: LEVEL.get(t, len(ALIASES))):
            # again=True clears the marks of the texts given, not those of the definitions
            # nested in them: those are asked for again first, innermost first
            for inner in parse_definition(text)[1]:
                self.ask(inner["name"], again=True)
            self.ask(text, again=True)

    @rule(data=st.data())
    def hash(self, data):
        frame = data.draw(st.sampled_from(sorted(FRAMES)))
        kinds = FRAMES[frame][1]
        col = data.draw(st.sampled_from(sorted(c for c in kinds if kinds[c] != "value")))
        if col in self.dm.df_dict[frame].columns:
            self.dm.hash([col], df_name=frame)

    @rule(name=st.sampled_from(MASKS), rows=st.lists(st.booleans(), min_size=8, max_size=8),
          numeric=st.booleans())
    def set_mask(self, name, rows, numeric):
        self.store_mask(name, rows, numeric)

    def store_mask(self, name, rows, numeric):
        mask = np.array(rows, dtype=np.int8 if numeric else bool)
        self.dm.set_mask(mask, name)
        by_rid = np.zeros(len(rows), dtype=mask.dtype)
        by_rid[self.dm.get_col_numpy("rid")] = mask
        self.masks[name] = by_rid

    @rule(data=st.data(), reverse=st.booleans())
    def sort(self, data, reverse):
        frame = data.draw(st.sampled_from(["T0", "T0", "G", "H"]))
        held = sorted(c for c in self.inputs[frame] if c != "rid")
        if held:
            self.dm.sort_values(data.draw(st.sampled_from(held)), reverse=reverse, df_name=frame)
            if frame == "T0" and self.masks:
                # the masks moved with their rows: a definition built with one reads them so
                self.ask(data.draw(st.sampled_from(MASKED)), again=data.draw(st.booleans()))

    @rule(data=st.data())
    def drop_input(self, data):
        frame = data.draw(st.sampled_from(sorted(FRAMES)))
        held = sorted(c for c in self.inputs[frame] if c != "rid")
        if self.laid_out(frame):
            # the gp's table: dropping its columns one by one empties it
            held = list(self.dm.df_dict[frame].columns)
        if held:
            col = data.draw(st.sampled_from(held))
            self.dm.drop([col], df_name=frame, verbose=False)
            self.inputs[frame].discard(col)

    @precondition(lambda self: self.asked)
    @rule(data=st.data(), again=st.booleans())
    def drop_definition(self, data, again):
        # most often an alias that another definition asked for reads: the middle of a
        # chain, and then, built again, one that reads it
        read = {a for t in self.asked for a in reads_aliases(t)}
        middle = sorted(t for t in self.asked if alias_of(t) in read)
        text = data.draw(st.sampled_from(sorted(self.asked) + middle))
        frame = where(text)[0]
        if frame in self.dm.df_dict:  # (a gp that never built made no table to drop from)
            self.dm.drop([text], df_name=frame, verbose=False)
        readers = sorted(t for t in self.asked if alias_of(text) in reads_aliases(t))
        if again and readers:
            self.ask(data.draw(st.sampled_from(readers)), again=True)

    @precondition(lambda self: self.asked)
    @rule(data=st.data())
    def fail_before_building_again(self, data):
        # a batch that fails before it reaches a definition it asks for again leaves that
        # one unbuilt with its column, which a later change of its inputs makes old
        text = data.draw(st.sampled_from(sorted(self.asked)))
        with pytest.raises(KeyError):
            self.dm.fe_go(["add(n1, no_such_column)", text], verbose=0, again=True)

    @rule(text=st.sampled_from(DEFINITIONS))
    def fe_go(self, text):
        self.ask(text, again=False)

    @rule(text=st.sampled_from(DEFINITIONS))
    def fe_go_again(self, text):
        self.ask(text, again=True)

    @rule(text=st.sampled_from(LINKED))
    def fe_go_with_what_it_reads(self, text):
        # the aliases it reads that the walk has not defined yet, first
        for name in reads_aliases(text):
            if name not in self.alias:
                self.fe_go_with_what_it_reads(FIRST[name])
        self.ask(text, again=False)

    @precondition(lambda self: self.asked)
    @rule(data=st.data())
    def fe_go_asked(self, data):
        self.ask(data.draw(st.sampled_from(sorted(self.asked))), again=False)

    def ask(self, text, again):
        self.asked.add(text)
        try:
            self.dm.fe_go([text], verbose=0, again=again)
            got = outcome(self.dm, text)
        except Exception as e:
            got = ("error", type(e).__name__)
        alias = alias_of(text)
        if alias is not None and got[0] == "ok":
            self.alias[alias] = text
        assert got == self.fresh([text])[text], text

    # ---- the check

    @invariant()
    def built_means_as_built_afresh(self):
        STEPS[0] += 1
        if not hasattr(self, "dm"):
            return
        marks = self.dm.namer.name_exist
        built = sorted(t for t in self.asked if marks.get(t, False))
        if not built:
            return
        expected = self.fresh(built)
        for text in built:
            assert outcome(self.dm, text) == expected[text], text

    def fresh(self, texts):
        rid = self.dm.get_col_numpy("rid")
        inputs = {frame: {c: self.dm.df_dict[frame][c] for c in sorted(cols)}
                  for frame, cols in self.inputs.items()}
        masks = {name: mask[rid] for name, mask in self.masks.items()}
        aliases = sorted(self.alias.values(), key=lambda t: LEVEL[t])
        return reference(inputs, masks, aliases, texts)


def column(kind, n, frame="T0"):
    if kind == "key" and frame == "G":
        # the other side of a merge holds each key once; drawn among all orders alike, so a
        # key column stored anew is seldom the one it replaces
        return st.sampled_from(list(itertools.permutations(range(n)))).map(lambda xs: pl.Series(xs, dtype=pl.Int64))
    if kind == "key":
        # a pair (a, b) of T0 finds one of the other side's four pairs about once in four
        pick = st.sampled_from([0, 1, 2, 3])
    elif kind == "time":
        pick = st.integers(0, 6)
    else:
        pick = st.sampled_from(VALUES)
    dtype = pl.Float64 if kind == "value" else pl.Int64
    return st.lists(pick, min_size=n, max_size=n).map(lambda xs: pl.Series(xs, dtype=dtype))


_LONG = int(os.environ.get("KESTROVA_SESSION_STEPS", "0"))
_PER_SEQUENCE = 40
TestSession = Session.TestCase
TestSession.settings = settings(
    max_examples=max(_LONG // _PER_SEQUENCE, 1) if _LONG else 100, stateful_step_count=_PER_SEQUENCE,
    deadline=None, suppress_health_check=list(HealthCheck), derandomize=not _LONG)


@pytest.fixture(scope="module", autouse=True)
def _count():
    yield
    if _LONG:
        print("\nsession walk: %d steps in %d sequences" % tuple(STEPS))
