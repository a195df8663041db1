"""The feature-definition parser and the registries of definitions a container keeps.

A definition is ``op(arg, ...)`` or ``alias = op(arg, ...)``. Arguments are split at
the commas outside any parentheses; an argument that is itself a call, such as
``x(di, ii)``, is a nested definition kept as its exact text, which is also the name
of its column. Integer literals become ``int``, float literals ``float``; everything
else (column names, statistics, frame names such as ``T0.x<di__ ii>``, items such as
``mask=train`` or ``df_name = G1``) stays text. Nothing is ever evaluated.

Definition key: with ``keep_space`` true (the default) the text exactly as given, for
``alias = op(...)`` the whole text. With ``keep_space`` false every whitespace
character is removed from the text before anything else, so the key, the alias, the
nested definitions and the text arguments carry no blanks (``add(n1, n2)`` and
``add(n1,n2)`` then name one definition; column names holding blanks cannot be
reached that way). The built marks then also answer to the text with its blanks, so
a caller that clears or reads a mark by the text as written (``again``, ``drop``)
reaches the mark that a batch set under the blank-free key.

A text without parentheses is a plain column name, not a definition: it gets no
entry. A malformed definition (unbalanced parentheses, an empty or non-identifier
operator, an empty argument, an empty alias, text after the closing parenthesis)
raises ``ValueError`` naming the text.

Each entry of ``name_list_2_dict`` holds "name_new", "df_name", "op", "args" and
"nested": the records of the nested definitions, innermost first. ``dict_2_fe``
walks the entries and appends the records to build: nested records before their
users, each key once, nothing whose mark in ``name_exist`` is True (and nothing
below a built definition). Records are plain dicts with "name", "name_new",
"df_name" ("T0"), "op" and "args"; each record owns its argument list.

The dependency record: each build notes what the definition read and stored
(``note_build``), every source as ``(frame, column)`` or ``(None, mask name)``. When a
column or mask is stored anew or a column removed, ``inputs_replaced`` unmarks every
definition built from it, directly or through the columns of others; a definition
whose own column still holds the old result, or whose column was removed while its
text is known, is "stale" at that ``(frame, column)``, and ``dict_2_fe`` puts its
record before any record that reads that source.
"""
import re

_DF_NAME = "T0"
_OP_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_INT_RE = re.compile(r"[+-]?[0-9]+\Z")
_FLOAT_RE = re.compile(r"[+-]?(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_BLANKS_RE = re.compile(r"\s+")


def _literal(arg):
    if _INT_RE.match(arg):
        return int(arg)
    if _FLOAT_RE.match(arg):
        return float(arg)
    return arg


def _fail(text, why):
    raise ValueError("malformed feature definition %r: %s" % (text, why))


def _split_args(inner, text):
    """Arguments of a call body, split at the commas at depth 0, stripped."""
    if inner.strip() == "":
        return []
    pieces, depth, start = [], 0, 0
    for i, ch in enumerate(inner):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                _fail(text, "unbalanced parentheses")
        elif ch == "," and depth == 0:
            pieces.append(inner[start:i])
            start = i + 1
    pieces.append(inner[start:])
    if depth != 0:
        _fail(text, "unbalanced parentheses")
    args = [p.strip() for p in pieces]
    if any(a == "" for a in args):
        _fail(text, "empty argument")
    return args


def _parse_call(expr, text, name, name_new, nested):
    """Parse ``op(...)`` (already stripped); append the records of its nested calls to
    ``nested`` (innermost first) and return the record of the call itself."""
    open_at = expr.find("(")
    if open_at < 0 or not expr.endswith(")"):
        _fail(text, "expected op(...) in %r" % expr)
    op = expr[:open_at].strip()
    if op == "":
        _fail(text, "empty operator")
    if not _OP_RE.match(op):
        _fail(text, "operator %r is not a name" % op)
    # The opening parenthesis must close at the very end: "f(a)(b)" or "f(a) b" is no call.
    depth = 0
    for i in range(open_at, len(expr)):
        ch = expr[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0 and i != len(expr) - 1:
                _fail(text, "text after the closing parenthesis in %r" % expr)
            if depth < 0:
                _fail(text, "unbalanced parentheses")
    if depth != 0:
        _fail(text, "unbalanced parentheses")
    args = []
    for raw in _split_args(expr[open_at + 1:-1], text):
        if "(" in raw or ")" in raw:
            inner = _parse_call(raw, text, raw, None, nested)
            if all(fe["name"] != raw for fe in nested):
                nested.append(inner)
            args.append(raw)
        else:
            args.append(_literal(raw))
    return {"name": name, "name_new": name_new, "df_name": _DF_NAME, "op": op, "args": args}


def parse_definition(text, keep_space=True):
    """Parse one definition text.

    Returns None for a plain column name (no parentheses), else the pair
    (record, nested records innermost first)."""
    if not isinstance(text, str):
        raise TypeError("a feature definition must be a str, got %r" % (text,))
    key = text if keep_space else _BLANKS_RE.sub("", text)
    if "(" not in key and ")" not in key:
        return None
    open_at = key.find("(")
    head = key[:open_at] if open_at >= 0 else key
    name_new = None
    expr = key
    if "=" in head:
        eq = head.index("=")
        name_new = head[:eq].strip()
        if name_new == "":
            _fail(text, "empty alias")
        expr = key[eq + 1:]
    nested = []
    record = _parse_call(expr.strip(), text, key, name_new, nested)
    return record, nested


class _BlankFreeMarks(dict):
    """Built marks keyed by the blank-free definition text, whatever text is given."""

    __slots__ = ()

    @staticmethod
    def _key(key):
        return _BLANKS_RE.sub("", key) if isinstance(key, str) else key

    def __setitem__(self, key, value):
        dict.__setitem__(self, self._key(key), value)

    def __getitem__(self, key):
        return dict.__getitem__(self, self._key(key))

    def __delitem__(self, key):
        dict.__delitem__(self, self._key(key))

    def __contains__(self, key):
        return dict.__contains__(self, self._key(key))

    def get(self, key, default=None):
        return dict.get(self, self._key(key), default)

    def pop(self, key, *default):
        return dict.pop(self, self._key(key), *default)

    def setdefault(self, key, default=None):
        return dict.setdefault(self, self._key(key), default)

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = value


def _copy_record(fe):
    out = dict(fe)
    out["args"] = list(fe["args"])
    return out


class Namer:
    """Parser of feature definitions and the registries of built definitions.

    Parameters
    ----------
    verbose : bool, default False
        Print each parsed definition.
    keep_space : bool, default True
        True keys a definition by its text as written; False by the text without
        whitespace (marks then answer to the text with or without blanks).

    Attributes
    ----------
    name_exist : dict
        Definition key -> built mark.
    name_dict_all, name_dict_last : dict
        Definition key -> info of every batch, and of the last one.
    fe_list_all, fe_list_last : list
        Feature records of every batch, and of the last one.
    col_owner : dict
        Output column -> key of the definition that last stored it.
    reads, writes : dict
        Definition key -> the sources its last build read (``(frame, column)``, or
        ``(None, mask name)`` for a mask item), and the ``(frame, column)`` it stored.
    readers, writer : dict
        The same record seen from the other side: source -> keys whose last build read
        it; ``(frame, column)`` -> key of the definition that last stored it.
    stale : dict
        ``(frame, column)`` -> key of a definition to build again before anything reads
        that column: unmarked because something it was built from was replaced while its
        column (the old result) is still held, or its column was removed.

    When an input is replaced or removed (``inputs_replaced``), every definition built
    from it, directly or through the columns of others, loses its built mark, so the
    next batch that asks for it builds it again; a stale definition that a batch reads
    is built again before its reader (``dict_2_fe``).
    """

    def __init__(self, verbose=False, keep_space=True):
        self.verbose = verbose
        self.keep_space = keep_space
        self.name_exist = {} if keep_space else _BlankFreeMarks()
        self.name_dict_all = {}
        self.name_dict_last = {}
        self.fe_list_all = []
        self.fe_list_last = []
        # output column -> key of the definition that last stored it
        self.col_owner = {}
        self.reads = {}
        self.readers = {}
        self.writes = {}
        self.writer = {}
        self.stale = {}
        # key -> the record of its last build, for definitions that can be built again
        # from it alone (their column is their own: no keep_name)
        self._built = {}
        # (mapping, key, value before) of every change since begin(), while one is open
        self._journal = None

    def key_of(self, text):
        """The definition key of ``text``: the text itself, or with ``keep_space`` false the
        text without whitespace; anything that is not a text comes back unchanged.
        """
        if self.keep_space or not isinstance(text, str):
            return text
        return _BLANKS_RE.sub("", text)

    def name_list_2_dict(self, name_list):
        """Parse definition texts.

        Parameters
        ----------
        name_list : list of str
            Definitions; texts without parentheses are plain column names.

        Returns
        -------
        dict
            Definition key -> {"name_new", "df_name", "op", "args", "nested"}, in list
            order; plain column names get no entry.

        Raises
        ------
        TypeError
            An item that is not a text.
        ValueError
            A malformed definition (names the text and what is wrong).
        """
        name_dict = {}
        for text in name_list:
            parsed = parse_definition(text, self.keep_space)
            if parsed is None:
                continue
            record, nested = parsed
            info = {k: v for k, v in record.items() if k != "name"}
            info["nested"] = nested
            name_dict[record["name"]] = info
            if self.verbose:
                print("[+] %s -> %s%r" % (record["name"], record["op"], record["args"]))
        return name_dict

    # ``sources`` is given the default reader below where the caller gives none
    def dict_2_fe(self, name_dict, fe_list, sources=None):  # pyright: ignore[reportRedeclaration]
        """Append the feature records still to build to ``fe_list``, in place.

        Parameters
        ----------
        name_dict : dict
            As returned by ``name_list_2_dict``.
        fe_list : list
            Receives the records: nested ones before their users, each key once,
            nothing marked built.
        sources : callable, optional
            Record -> the ``(frame, column)`` it reads (the container knows the frames);
            by default its text arguments in its own frame.

        Returns
        -------
        list
            ``fe_list`` itself.
        """
        emitted = set(fe["name"] for fe in fe_list)
        stale = self.stale
        if sources is None:
            def sources(fe):
                return [(fe["df_name"], a) for a in fe["args"] if isinstance(a, str)]

        def visit(fe, nested_by_name):
            name = fe["name"]
            if name in emitted or self.name_exist.get(name, False):
                return
            emitted.add(name)
            # A text argument with parentheses is always a nested definition, so the
            # nested records are reached through the arguments: a built definition
            # hides the ones inside it.
            for arg in fe["args"]:
                if isinstance(arg, str) and arg in nested_by_name:
                    visit(nested_by_name[arg], nested_by_name)
            for src in sources(fe):
                # a column that still holds the result of a definition whose inputs were
                # replaced, or lost it: that definition is built again first
                key = stale.get(src)
                if key is not None and key in self._built:
                    info = self.name_dict_all.get(key) or {}
                    visit(self._built[key], {n["name"]: n for n in info.get("nested", ())})
            fe_list.append(_copy_record(fe))

        for key, info in name_dict.items():
            nested_by_name = {fe["name"]: fe for fe in info.get("nested", [])}
            visit({"name": key, "name_new": info["name_new"], "df_name": info["df_name"],
                   "op": info["op"], "args": info["args"]}, nested_by_name)
        return fe_list

    # ------------------------------------------------------------ dependency record

    def note_build(self, fe, reads, writes, own_column):
        """Records what the build of ``fe`` just read and stored.

        Parameters
        ----------
        fe : dict
            The record built.
        reads : iterable
            Sources read: ``(frame, column)``, ``(None, mask name)``.
        writes : iterable of (frame, column)
            Columns stored.
        own_column : bool
            Whether the definition stored its result under its own column (its alias
            or text), so that the record alone builds it again.
        """
        key = fe["name"]
        reads = tuple(dict.fromkeys(reads))
        writes = tuple(dict.fromkeys(writes))
        for src in self.reads.get(key, ()):
            keys = self.readers.get(src)
            if keys is not None:
                keys.discard(key)
                if not keys:
                    del self.readers[src]
        self.reads[key] = reads
        for src in reads:
            self.readers.setdefault(src, set()).add(key)
        for out in self.writes.get(key, ()):
            if self.writer.get(out) == key and out not in writes:
                del self.writer[out]
        self.writes[key] = writes
        for out in writes:
            before = self.writer.get(out)
            if own_column and before is not None and before != key and before in self._built:
                # another definition stored under this alias: its column is overwritten,
                # so asking for it again builds it again
                self._set(self.name_exist, before, False)
            self.writer[out] = key
            self._set(self.stale, out, None)
        if own_column:
            self._built[key] = _copy_record(fe)
        else:
            self._built.pop(key, None)

    def inputs_replaced(self, sources, gone=False):
        """Unmarks every built definition read from ``sources`` (``(frame, column)`` or
        ``(None, mask name)``), and through the columns they stored, every definition
        built from those, and so on. Their columns stay. With ``gone`` the columns were
        removed: one that held a definition's result (its text is known, it can be built
        again) is stale and its readers keep their marks, since building it again gives
        what they read. Returns the keys unmarked."""
        todo = []
        for src in sources:
            if src[0] is None:
                pass
            elif gone and self.writer.get(src) in self._built:
                self._set(self.stale, src, self.writer[src])
                continue
            else:
                self._set(self.stale, src, None)  # the column holds new data now
                if src in self.writer and not self.name_exist.get(self.writer[src], False):
                    # and not the result of the unmarked definition that stored it last:
                    # a change of that one's inputs leaves this column alone
                    self._set(self.writer, src, None)
            if src in self.readers or src in self.writer:
                todo.append(src)
        if not todo:
            return []
        seen_src, seen_keys, unmarked = set(todo), set(), []
        while todo:
            src = todo.pop()
            for key in tuple(self.readers.get(src, ())):
                if self.name_exist.get(key, False):
                    self._set(self.name_exist, key, False)
                    unmarked.append(key)
                if key in self._built:
                    # unmarked now or before (a batch that failed before building it
                    # again): a column that still holds its result holds the old one
                    for out in self.writes.get(key, ()):
                        if self.writer.get(out) == key:
                            self._set(self.stale, out, key)
                if key in seen_keys:
                    continue
                # Also through definitions unmarked already (dropped, or being built):
                # what was built from their old columns is just as stale.
                seen_keys.add(key)
                for out in self.writes.get(key, ()):
                    if self.writer.get(out) == key and out not in seen_src:
                        seen_src.add(out)
                        todo.append(out)
        return unmarked

    def _set(self, mapping, key, value):
        """``mapping[key] = value`` (None: removed), kept in the open journal."""
        if value is None and key not in mapping:
            return
        if self._journal is not None:
            self._journal.append((mapping, key, mapping.get(key, _ABSENT)))
        if value is None:
            del mapping[key]
        else:
            mapping[key] = value

    def begin(self):
        """Opens a journal of the marks and stale entries changed from now on."""
        self._journal = []

    def commit(self):
        """Closes the journal: the changes since ``begin`` stand."""
        self._journal = None

    def rollback(self):
        """Puts back every mark and stale entry changed since ``begin``."""
        journal, self._journal = self._journal or [], None
        for mapping, key, before in reversed(journal):
            if before is _ABSENT:
                mapping.pop(key, None)
            else:
                mapping[key] = before


_ABSENT = object()
