"""Group ids, merges, kernel pass-through, self-check and example definitions of Cohortix."""
import hashlib
import math
import warnings
from datetime import date, timedelta

import numpy as np
import polars as pl
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from kestrova import _kernels
from kestrova.core.op import cohortix as cx
from kestrova.core.op.cohortix import Cohortix, get_df_name_keys, get_name_list_example

ID_LIMIT = 1 << 28


def md5_id(row):
    return int(hashlib.md5(str(row).encode("utf-8")).hexdigest()[:7], 16)


def canonical(row):
    """A key row in the one form its group is hashed by: -0.0 as 0.0."""
    return tuple(0.0 if isinstance(v, float) and v == 0.0 else v for v in row)


def first_colliding_pair(make_row):
    seen = {}
    i = 0
    while True:
        row = make_row(i)
        v = md5_id(row)
        if v in seen:
            return seen[v], row, v
        seen[v] = row
        i += 1


# ---- example definitions ----

STATS = ["mean", "std", "min", "max", "sum"]
KEYS = ["c1", "c2", "c3", "x(c1,c2)", "x(c1,c3)", "x(c2,c3)"]
COLS = ["n1", "n2", "n3", "n4"]
WINS = [5, 10, 20, 30, 40, 50, 60]


def test_examples_positions_and_blocks():
    names = get_name_list_example()
    assert len(names) == 1340 and len(set(names)) == 1340
    assert names == Cohortix.name_list and names is not get_name_list_example()
    for s, stat in enumerate(STATS):
        for k, key in enumerate(KEYS):
            for c, col in enumerate(COLS):
                for w, win in enumerate(WINS):
                    assert names[((s * 6 + k) * 4 + c) * 7 + w] == "roll(%s, %s, %s, time, %d)" % (stat, key, col, win)
                table = "T0." + key.replace("(", "<").replace(")", ">").replace(",", "__")
                assert names[840 + (s * 6 + k) * 4 + c] == "merge(%s, %s, %s, gp(%s, %s, %s))" % (
                    table, key, key, stat, key, col)
                plain = 960 + ((s * 6 + k) * 4 + c) * 2
                assert names[plain] == "agg(%s, %s, %s)" % (stat, key, col)
                assert names[plain + 1] == "agg(%s, %s, %s, mask=train)" % (stat, key, col)
            for c, col in enumerate(COLS):
                for w, win in enumerate(WINS):
                    assert names[1200 + (s * 4 + c) * 7 + w] == (
                        "merge_roll(%s, T0, c1, c1, time, time, %s, %d)" % (stat, col, win))
    assert names[0] == "roll(mean, c1, n1, time, 5)"
    assert names[7] == "roll(mean, c1, n2, time, 5)"
    assert names[839] == "roll(sum, x(c2,c3), n4, time, 60)"
    assert names[840] == "merge(T0.c1, c1, c1, gp(mean, c1, n1))"
    assert names[959] == "merge(T0.x<c2__c3>, x(c2,c3), x(c2,c3), gp(sum, x(c2,c3), n4))"
    assert names[1199] == "agg(sum, x(c2,c3), n4, mask=train)"
    assert names[1339] == "merge_roll(sum, T0, c1, c1, time, time, n4, 60)"


@pytest.mark.parametrize("df_name, keys, expected", [
    ("T0", ["x(di, ii)"], "T0.x<di__ ii>"),
    ("T0", ["x(di,ii)"], "T0.x<di__ii>"),
    ("T0", ["c1"], "T0.c1"),
    ("T(0)", ["a,b"], "T<0>.a__b"),
    ("T0", "ab", "T0.a__b"),
])
def test_get_df_name_keys(df_name, keys, expected):
    assert get_df_name_keys(df_name, keys) == expected


def test_get_df_name_keys_rejects_non_text_key():
    with pytest.raises(TypeError):
        get_df_name_keys("T0", [1])


# ---- group ids ----

def test_x_known_ids_and_row_order():
    ids = Cohortix.x(pl.DataFrame({"a": [3, 4, 3], "b": [17, 1, 17]}))
    assert ids.dtype == np.int32
    assert ids.tolist() == [75721425, md5_id((4, 1)), 75721425]
    assert Cohortix.x(pl.DataFrame({"a": [3]})).tolist() == [221484513]
    swapped = Cohortix.x(pl.DataFrame({"b": [17, 1, 17], "a": [3, 4, 3]}))
    assert swapped.tolist() == [md5_id((17, 3)), md5_id((1, 4)), md5_id((17, 3))]


def test_x_takes_one_positional_frame():
    df = pl.DataFrame({"a": [1]})
    with pytest.raises(TypeError):
        Cohortix.x(df_keys=df)
    with pytest.raises(TypeError):
        Cohortix.x(df, df)


@pytest.mark.parametrize("frame, texts", [
    # integer keys with nulls (compiled path)
    (pl.DataFrame({"a": [None, 5, None], "b": [2, None, 2]}, schema={"a": pl.Int32, "b": pl.UInt8}),
     ["(None, 2)", "(5, None)", "(None, 2)"]),
    (pl.DataFrame({"a": [None, 7]}, schema={"a": pl.Int64}), ["(None,)", "(7,)"]),
    # other key types (distinct rows, hashlib, join)
    (pl.DataFrame({"s": ["a", None, "a", None], "f": [1.5, None, 1.5, None]}),
     ["('a', 1.5)", "(None, None)", "('a', 1.5)", "(None, None)"]),
    (pl.DataFrame({"f": [3.0, float("nan"), float("nan")]}), ["(3.0,)", "(nan,)", "(nan,)"]),
    (pl.DataFrame({"s": ["3", "x"], "b": [True, None]}), ["('3', True)", "('x', None)"]),
])
def test_x_ids_are_md5_of_tuple_text_nulls_included(frame, texts):
    ids = Cohortix.x(frame)
    assert ids.dtype == np.int32
    assert ids.tolist() == [int(hashlib.md5(t.encode()).hexdigest()[:7], 16) for t in texts]


def test_x_other_key_types_hash_the_tuple_text_of_each_row():
    # Texts the interpreter quotes or escapes, non-ASCII text, float32 values seen as
    # Python floats, dates, a categorical key, and rows long enough for two MD5 blocks.
    import datetime

    df = pl.DataFrame({
        "s": ["it's", 'say "hi"', "both ' \"", "tab\tnew\nline", "caf\u00e9 \u2603", None, "x" * 70],
        "f": np.array([0.1, 1e16, -0.0, 1e-05, np.inf, np.nan, 123456.789], dtype=np.float32),
        "d": [datetime.date(2024, 1, 1), None, datetime.date(1999, 12, 31)] + [datetime.date(2020, 2, 29)] * 4,
        "c": pl.Series(["a", "b", "a", None, "c", "b", "a"], dtype=pl.Categorical),
    })
    ids = Cohortix.x(df)
    assert ids.tolist() == [md5_id(canonical(row)) for row in df.rows()]
    for col in df.columns:
        one = df.select(col)
        assert Cohortix.x(one).tolist() == [md5_id(canonical(r)) for r in one.rows()], col
    # one-row and tiny frames whose float key is NaN or null
    for tiny in (pl.DataFrame({"f": [np.nan]}), pl.DataFrame({"f": [np.nan], "i": [1]}),
                 pl.DataFrame({"f": pl.Series([None], dtype=pl.Float64)}), pl.DataFrame({"f": [np.nan, 1.0, None]})):
        assert Cohortix.x(tiny).tolist() == [int(hashlib.md5(str(r).encode()).hexdigest()[:7], 16)
                                             for r in tiny.rows()]


def test_x_other_key_types_group_as_the_frame_library_does():
    # -0.0 and 0.0 are one key (hashed as 0.0, whichever comes first), every NaN is one key,
    # nulls form their own key; a key type without an integer image (Decimal) is joined.
    import decimal

    nan2 = np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), np.float64)[0]
    df = pl.DataFrame({"f": [-0.0, 1.5, 0.0, np.nan, nan2, None, 1.5], "s": ["a", "b", "a", "c", "c", None, "b"]})
    ids = Cohortix.x(df)
    assert ids[0] == ids[2] == md5_id((0.0, "a")) and ids[3] == ids[4] == md5_id((math.nan, "c"))
    assert ids[1] == ids[6] == md5_id((1.5, "b")) and ids[5] == md5_id((None, None))
    dec = pl.DataFrame({"d": pl.Series([decimal.Decimal("1.50"), None, decimal.Decimal("1.50")], dtype=pl.Decimal(10, 2))})
    assert Cohortix.x(dec).tolist() == [md5_id(r) for r in dec.rows()]


@pytest.mark.parametrize("dtype, bits, signed", [
    (pl.Int8, 8, True), (pl.Int16, 16, True), (pl.Int32, 32, True), (pl.Int64, 64, True),
    (pl.UInt8, 8, False), (pl.UInt16, 16, False), (pl.UInt32, 32, False), (pl.UInt64, 64, False),
])
def test_x_integer_extremes_print_as_python_ints(dtype, bits, signed):
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    values = [lo, hi, -1 if signed else 1, 0, lo]
    ids = Cohortix.x(pl.DataFrame({"k": values, "j": values[::-1]}, schema={"k": dtype, "j": dtype}))
    assert ids.tolist() == [md5_id(r) for r in zip(values, values[::-1])]


@pytest.mark.parametrize("n_rows, n_cols", [(0, 1), (1, 3), (5_000, 1), (200_000, 2), (20_000, 4)])
def test_x_integer_path_equals_text_path(rng, n_rows, n_cols):
    # Mixed widths, negatives, the uint64 range, nulls, repeated rows, and four wide
    # columns whose texts span two MD5 blocks.
    makers = [
        lambda: pl.Series(rng.integers(-(2 ** 63), 2 ** 63 - 1, n_rows, dtype=np.int64)),
        lambda: pl.Series(rng.integers(0, 30, n_rows).astype(np.uint8)),
        lambda: pl.Series(rng.integers(0, 2 ** 64 - 1, n_rows, dtype=np.uint64)),
        lambda: pl.Series(rng.integers(-50, 50, n_rows).astype(np.int16)),
    ]
    cols = {}
    for c in range(n_cols):
        s = makers[c % len(makers)]() if n_cols < 4 or c != 1 else makers[0]()
        null = pl.Series(rng.random(n_rows) < 0.05)
        cols["k%d" % c] = pl.select(pl.when(null).then(None).otherwise(s)).to_series()
    df = pl.DataFrame(cols)
    if n_rows:
        df = pl.concat([df, df.sample(n_rows // 3, seed=1)])  # repeated key rows
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        compiled = Cohortix.x(df)
        by_text = cx._text_key_ids(df)
    assert compiled.dtype == by_text.dtype == np.int32
    np.testing.assert_array_equal(compiled, by_text)
    if n_rows:
        assert 0 <= compiled.min() and compiled.max() < ID_LIMIT
    if 0 < n_rows <= 5_000:
        expected = [md5_id(r) for r in df.rows()]
        np.testing.assert_array_equal(compiled, expected)


def test_x_narrow_key_ranges_hash_the_tuple_text_of_each_row(rng):
    # Key columns whose value ranges multiply to few slots take their ids through a table:
    # a date-major panel, ranges at the ends of the signed and unsigned types, nulls, and
    # negative values; the same ids as the text of each row, at every thread count.
    n = 6_000
    frames = [
        pl.DataFrame({"di": np.zeros(n, np.int32), "ti": np.repeat(np.arange(n // 50, dtype=np.int32), 50),
                      "ii": np.tile(np.arange(50, dtype=np.int32), n // 50)}),
        pl.DataFrame({"u": np.uint64(2**64 - 1) - rng.integers(0, 40, n).astype(np.uint64),
                      "i": np.int64(-(2**63)) + rng.integers(0, 30, n)}),
        pl.DataFrame({"a": rng.integers(-128, 128, n).astype(np.int8), "b": rng.integers(0, 3, n).astype(np.uint16)}),
    ]
    with_nulls = pl.DataFrame({"a": rng.integers(-20, 20, n), "b": rng.integers(0, 7, n).astype(np.uint8)})
    nulls = pl.Series(rng.random(n) < 0.1)
    frames.append(with_nulls.with_columns(pl.when(nulls).then(None).otherwise(pl.col("a")).alias("a"),
                                          pl.when(nulls.not_()).then(None).otherwise(pl.col("b")).alias("b")))
    before = _kernels.get_n_jobs()
    for df in frames:
        table = {row: md5_id(row) for row in set(df.rows())}
        want = [table[row] for row in df.rows()]
        try:
            _kernels.set_n_jobs(1)
            one = Cohortix.x(df)
        finally:
            _kernels.set_n_jobs(before)
        assert Cohortix.x(df).tolist() == one.tolist() == want
        # the text path de-duplicates integer images the same way
        images = df.with_columns(pl.col(df.columns[0]).cast(pl.String))
        np.testing.assert_array_equal(cx._text_key_ids(images), [md5_id(r) for r in images.rows()])


def test_x_narrow_key_ranges_resolve_shared_ids_as_wide_ones():
    first, second, shared = first_colliding_pair(lambda i: (i,))
    narrow = [second, first, second, first]
    wide = narrow + [(10 ** 9,)]  # a range too wide for the table of slots
    with pytest.warns(RuntimeWarning, match=r"x: 1 distinct key rows"):
        ids = Cohortix.x(pl.DataFrame({"k": [r[0] for r in narrow]}))
    with pytest.warns(RuntimeWarning, match=r"x: 1 distinct key rows"):
        ids_wide = Cohortix.x(pl.DataFrame({"k": [r[0] for r in wide]}))
    assert ids.tolist() == ids_wide[:4].tolist()
    assert sorted(set(ids.tolist())) == [shared, (shared + 1) % ID_LIMIT]


def _mix64(x):
    mask = (1 << 64) - 1
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & mask
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & mask
    return x ^ (x >> 31)


def test_x_tells_apart_key_rows_with_equal_row_hashes():
    # Two key rows built to share the kernels' 64-bit row hash: the ids must still be
    # those of their own texts.
    seed = 0x243F6A8885A308D3
    other = _mix64(seed ^ 1) ^ _mix64(seed ^ 3) ^ 2
    df = pl.DataFrame({"a": [1, 3, 1, 3], "b": [2, other, 2, other]}, schema={"a": pl.UInt64, "b": pl.UInt64})
    assert Cohortix.x(df).tolist() == [md5_id((1, 2)), md5_id((3, other))] * 2


def test_x_keeps_row_order_of_a_shuffled_frame(rng):
    n = 1_000_000
    labels = np.array(["k%d" % i for i in range(500)])
    codes = rng.permutation(np.repeat(np.arange(500), n // 500))
    ids = Cohortix.x(pl.DataFrame({"s": labels[codes], "i": codes.astype(np.int64)}))
    table = np.array([md5_id((str(lab), i)) for i, lab in enumerate(labels)])
    np.testing.assert_array_equal(ids, table[codes])


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_x_results_do_not_depend_on_thread_count(rng):
    df = pl.DataFrame({"a": rng.integers(0, 1000, 300_000), "b": rng.integers(0, 1000, 300_000)})
    before = _kernels.get_n_jobs()
    try:
        _kernels.set_n_jobs(1)
        one = Cohortix.x(df)
    finally:
        _kernels.set_n_jobs(before)
    np.testing.assert_array_equal(one, Cohortix.x(df))


@pytest.mark.parametrize("make_row, to_frame", [
    (lambda i: (i,), lambda rows: pl.DataFrame({"k": [r[0] for r in rows]})),
    (lambda i: ("k%d" % i,), lambda rows: pl.DataFrame({"k": [r[0] for r in rows]})),
])
def test_x_colliding_key_rows_get_separate_ids(make_row, to_frame):
    first, second, shared = first_colliding_pair(make_row)
    other = make_row(10 ** 7)
    rows = [second, other, first, second, first]
    with pytest.warns(RuntimeWarning, match=r"x: 1 distinct key rows"):
        ids = Cohortix.x(to_frame(rows))
    keeper, mover = sorted([first, second], key=str)
    by_row = dict(zip(rows, ids.tolist()))
    assert by_row[keeper] == shared
    assert by_row[mover] == (shared + 1) % ID_LIMIT  # free unless a third key holds it
    assert by_row[other] == md5_id(other)
    assert ids[0] == ids[3] and ids[2] == ids[4]


def test_resolve_id_collisions_skips_taken_ids_and_wraps():
    top = ID_LIMIT - 1
    ids = np.array([5, 5, 6, top, 9, top, 0, 5], dtype=np.int32)
    texts = ["b", "a", "z", "q", "m", "p", "n", "c"]
    moved = _kernels.resolve_id_collisions(ids, lambda where: [texts[i] for i in where])
    assert moved == 3
    # group 5: "a" keeps it, "b" and "c" take 7 and 8 (6 is held); group top: "p"
    # keeps it, "q" wraps past 0 (held) to 1.
    assert ids.tolist() == [7, 5, 6, 1, 9, top, 0, 8]
    again = np.array([1, 2, 3], dtype=np.int32)
    assert _kernels.resolve_id_collisions(again, lambda where: []) == 0 and again.tolist() == [1, 2, 3]
    with pytest.raises(ValueError):
        _kernels.resolve_id_collisions(np.array([1, ID_LIMIT], dtype=np.int32), lambda where: [])
    # the shared scratch is left clean after an error: 1 is free again
    clean = np.array([1, 1], dtype=np.int32)
    assert _kernels.resolve_id_collisions(clean, lambda where: ["a", "b"]) == 1 and clean.tolist() == [1, 2]


# ---- ids of key types printed from their buffers ----

TRICKY_TEXTS = [
    "", "plain", "it's", 'say "hi"', "both ' and \"", "back\\slash \\' \\\"", "tab\tnew\nline\rret",
    "nul\x00 unit\x1f del\x7f", "c1 \x80\x85\x9f nbsp\xa0 shy\xad", "caf\u00e9 \u0301 \u4e2d\u6587 \u05d0",
    "sep\u2028\u2029 zw\u200b bom\ufeff unassigned\u0378 private\ue000", "\U0001F600 tag\U000e0001 \U0010ffff",
    "x" * 54, "y" * 56, "z" * 130, "\u00e9" * 40, None,
]


def test_x_text_keys_print_as_the_interpreter_prints_them():
    # Every escape the repr of a str makes (its choice of quotes, backslashes, controls,
    # code points that do not print) and texts of one, two and three MD5 blocks; as one
    # key, beside other columns, and as categorical and enum keys.
    s = pl.Series("s", TRICKY_TEXTS)
    frames = [pl.DataFrame([s]), pl.DataFrame([s, pl.Series("i", range(len(s)))]),
              pl.DataFrame([s.cast(pl.Categorical), s.reverse().alias("t")]),
              pl.DataFrame([s.drop_nulls().cast(pl.Enum(s.drop_nulls().to_list()))])]
    for df in frames:
        assert Cohortix.x(df).tolist() == [md5_id(r) for r in df.rows()], df.schema


def test_x_temporal_and_float_keys_print_as_the_interpreter_prints_them():
    # Values the frame library truncates to microseconds (datetimes floored, durations
    # towards zero), the ends of the interpreter's dates, clocks with and without seconds
    # and microseconds, and floats at the switches between fixed and exponent forms.
    ns = [0, 1500, -1, -1001, 2999, 10 ** 15, -(10 ** 15) - 1, 86_400 * 10 ** 9 * 3 + 5, 2 ** 63 - 1, -(2 ** 63) + 1]
    frames = [
        pl.DataFrame({"t": pl.Series(ns).cast(pl.Datetime("ns")), "d": pl.Series(ns).cast(pl.Duration("ns"))}),
        pl.DataFrame({"t": pl.Series(ns[:8]).cast(pl.Datetime("us")),
                      "d": pl.Series(ns[:8]).cast(pl.Duration("us"))}),
        pl.DataFrame({"t": pl.Series([0, -62135596800000, 253402300799999, 1500]).cast(pl.Datetime("ms")),
                      "d": pl.Series([0, -1, 86_400_000 * 999_999_999, 1]).cast(pl.Duration("ms"))}),
        pl.DataFrame({"c": pl.Series([0, 1001, 86_399_999_999_999, 60 * 10 ** 9, 3_723_000_004_000, None],
                                     dtype=pl.Int64).cast(pl.Time)}),
        pl.DataFrame({"d": pl.Series([0, -719_162, 2_932_896, 11_016, None], dtype=pl.Int32).cast(pl.Date)}),
        pl.DataFrame({"f": [1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.1, 5e-324, 1.7976931348623157e308,
                            -2.5, 123456789.0, float("inf"), float("-inf"), 1e22, None]}),
        pl.DataFrame({"f": np.array([0.1, 1e-5, 3.4028235e38, 1e-45, 16777217.0], dtype=np.float32)}),
    ]
    for df in frames:
        assert Cohortix.x(df).tolist() == [md5_id(r) for r in df.rows()], df.schema


_KEY_STRATEGIES = {
    "s": (st.text(st.characters(exclude_categories=("Cs",)), max_size=12), pl.String),
    "f": (st.floats(), pl.Float64),
    "g": (st.floats(width=32), pl.Float32),
    "i": (st.integers(-(2 ** 63), 2 ** 63 - 1), pl.Int64),
    "b": (st.booleans(), pl.Boolean),
    "d": (st.dates(), pl.Date),
    "t": (st.datetimes(), pl.Datetime("us")),
    "n": (st.integers(-(2 ** 63) + 1, 2 ** 63 - 1), pl.Datetime("ns")),
    "u": (st.timedeltas(timedelta(days=-10 ** 6), timedelta(days=10 ** 6)), pl.Duration("us")),
    "c": (st.times(), pl.Time),
}


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_x_ids_equal_the_interpreter_path_on_random_keys(data):
    names = data.draw(st.lists(st.sampled_from(sorted(_KEY_STRATEGIES)), min_size=1, max_size=3, unique=True))
    n = data.draw(st.integers(1, 12))
    cols = []
    for name in names:
        values, dtype = _KEY_STRATEGIES[name]
        raw = data.draw(st.lists(st.one_of(st.none(), values), min_size=n, max_size=n))
        s = pl.Series(name, raw, dtype=pl.Int64 if name == "n" else dtype)
        cols.append(s.cast(dtype) if name == "n" else s)
    df = pl.DataFrame(cols)
    df = pl.concat([df, df.reverse()])  # repeated keys
    want = [md5_id(canonical(r)) for r in df.rows()]
    # keys of one text (ns times) or of one id are moved apart: compare the others
    n_keys = len({tuple(repr(v) for v in canonical(r)) for r in df.select(pl.all().to_physical()).rows()})
    distinct = {canonical(r) for r in df.rows()}
    assume(len({str(r) for r in distinct}) == len({md5_id(r) for r in distinct}) == n_keys)
    assert Cohortix.x(df).tolist() == want


def _ids_by_key(df, ids):
    return dict(zip(df.rows(), ids.tolist()))


@pytest.mark.parametrize("frame", [
    pl.DataFrame({"t": pl.Series([0, 1, 10 ** 15]).cast(pl.Datetime("ns"))}),
    pl.DataFrame({"t": pl.Series([5, 0, 7, 10 ** 15, 3]).cast(pl.Duration("ns"))}),
    pl.DataFrame({"t": pl.Series([0, 1, 2, 999]).cast(pl.Time)}),
    pl.DataFrame({"t": pl.Series([0, 1, 2]).cast(pl.Datetime("ns", "Europe/Paris"))}),  # through the interpreter
    pl.DataFrame({"t": pl.Series([0, 1, 2, 0, 1]).cast(pl.Datetime("ns")), "s": ["a", "a", "a", "b", "b"]}),
    pl.DataFrame({"f": [-0.0, 0.0, 1.0]}),
    pl.DataFrame({"f": [-0.0, 0.0, 1.0], "d": pl.Series(["1.5"] * 3).cast(pl.Decimal(10, 2))}),  # interpreter
])
def test_x_same_key_gets_the_same_id_whatever_the_row_order(frame):
    # Keys that differ below a microsecond print alike, so they always share an id: the
    # smaller key keeps it, whichever row comes first, at every thread count; -0.0 and
    # 0.0 are one key hashed as 0.0.
    before = _kernels.get_n_jobs()
    rng = np.random.default_rng(0)
    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for n_jobs in (1, before):
            _kernels.set_n_jobs(n_jobs)
            try:
                for perm in [np.arange(frame.height), np.arange(frame.height)[::-1]] + [
                        rng.permutation(frame.height) for _ in range(4)]:
                    df = frame[perm]
                    ids = Cohortix.x(df)
                    seen.append(_ids_by_key(df.select(pl.all().to_physical()), ids))
            finally:
                _kernels.set_n_jobs(before)
    assert all(s == seen[0] for s in seen)
    if frame.width == 1 and frame.dtypes[0] == pl.Float64:
        assert set(seen[0].values()) == {md5_id((0.0,)), md5_id((1.0,))}
    elif frame.width == 1:
        # ascending physical values: the smallest keeps its text's id
        by_value = sorted(seen[0].items())
        assert by_value[0][1] == md5_id(frame.sort(frame.columns)[0].rows()[0])
    if frame.width == 1 and frame.dtypes[0] == pl.Datetime("ns"):
        assert [seen[0][(v,)] for v in (0, 1)] == [25877580, 25877581]


# ---- merge ----

def test_merge_left_order_missing_and_repeated_keys():
    left = pl.DataFrame({"k": [3, 1, 9, 3, 2]})
    right = pl.DataFrame({"key": [1, 2, 3], "v": [10.0, 20.0, 30.0]})
    out = Cohortix.merge(left, right, "k", "key", "v")
    np.testing.assert_array_equal(out, [30.0, 10.0, np.nan, 30.0, 20.0])
    repeated = pl.DataFrame({"key": [3, 3], "v": [1.0, 2.0]})
    np.testing.assert_array_equal(Cohortix.merge(left, repeated, "k", "key", "v"),
                                  [1.0, 2.0, np.nan, np.nan, 1.0, 2.0, np.nan])


def test_merge_keeps_row_order_of_a_shuffled_frame(rng):
    n = 1_000_000
    keys = rng.permutation(n).astype(np.int64)
    table = pl.DataFrame({"key": np.arange(n, dtype=np.int64), "v": np.arange(n, dtype=np.float64) * 0.5})
    out = Cohortix.merge(pl.DataFrame({"k": keys}), table, "k", "key", "v")
    np.testing.assert_array_equal(out, keys * 0.5)


def _joined(df_L, df_R, left_on, right_on, col):
    return df_L.join(df_R, left_on=left_on, right_on=right_on, how="left", maintain_order="left",
                     nulls_equal=True)[col].to_numpy()


def _assert_same_as_join(out, df_L, df_R, left_on, right_on, col):
    expected = _joined(df_L, df_R, left_on, right_on, col)
    assert out.dtype == expected.dtype and out.shape == expected.shape
    if expected.dtype.kind == "f":
        np.testing.assert_array_equal(out, expected)  # NaN in the same places
    else:
        assert out.tolist() == expected.tolist()


INT_KEY_DTYPES = [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64]


@pytest.mark.parametrize("dtype", INT_KEY_DTYPES)
@pytest.mark.parametrize("spread", [1, 10_000_019])  # dense keys and keys far apart
def test_merge_on_unique_integer_keys_equals_the_join(rng, dtype, spread):
    n_keys, n = 100, 5_000
    top = min(int(np.iinfo(np.dtype(str(dtype).lower())).max), 100 * spread)
    distinct = np.unique(rng.integers(0, top, 3 * n_keys))[:n_keys]
    if distinct.size < n_keys:  # narrow dtypes
        n_keys = distinct.size
    right_keys = pl.Series("key", rng.permutation(distinct), dtype=dtype)
    right_keys = right_keys.scatter([0], [None])  # the null right key meets the null left keys
    v = rng.standard_normal(n_keys)
    v[rng.random(n_keys) < 0.2] = np.nan
    right = pl.DataFrame({
        "key": right_keys,
        "f64": pl.Series(v).scatter([1, 5], [None, None]),
        "f32": pl.Series(v, dtype=pl.Float32),
        "i32": pl.Series(rng.integers(-50, 50, n_keys), dtype=pl.Int32),
        "i64_nulls": pl.Series(rng.integers(-50, 50, n_keys)).scatter([2], [None]),
        "flag": rng.random(n_keys) < 0.5,
        "text": ["t%d" % i for i in range(n_keys)],
    })
    # left keys: mostly from the right table, some absent, some null, shuffled
    pool = np.concatenate([distinct, distinct[:5] + 1, [0]])
    left_keys = pl.Series("k", rng.choice(pool, n), dtype=dtype).scatter(rng.choice(n, 50), None)
    left = pl.DataFrame({"k": left_keys})
    for col in right.columns[1:]:
        _assert_same_as_join(Cohortix.merge(left, right, "k", "key", col), left, right, "k", "key", col)
        assert cx._merge_by_lookup(left, right, "k", "key", col) is not None  # not the join's fallback
        # every left key present: an integer column without nulls keeps its dtype
        hit = pl.DataFrame({"k": right_keys.drop_nulls().rename("k")})
        _assert_same_as_join(Cohortix.merge(hit, right, "k", "key", col), hit, right, "k", "key", col)


@pytest.mark.parametrize("case", ["repeated", "float keys", "mixed dtypes", "text keys", "empty right", "empty left",
                                  "col named like the left key"])
def test_merge_fallbacks_and_corners_equal_the_join(case):
    left = pl.DataFrame({"k": pl.Series([3, 1, None, 9, 3], dtype=pl.Int32)})
    right = pl.DataFrame({"key": pl.Series([1, 3, 3, None, None], dtype=pl.Int32), "v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    left_on, col = "k", "v"
    if case == "float keys":
        left, right = left.cast({"k": pl.Float64}), right.unique("key", keep="first").cast({"key": pl.Float64})
    elif case == "mixed dtypes":
        right = right.unique("key", keep="first").cast({"key": pl.Int64})
    elif case == "text keys":
        left, right = left.cast({"k": pl.String}), right.unique("key", keep="first").cast({"key": pl.String})
    elif case == "empty right":
        right = right.head(0)
    elif case == "empty left":
        left = left.head(0)
    elif case == "col named like the left key":
        left = left.with_columns(v=pl.lit(7.0))
    out = Cohortix.merge(left, right, left_on, "key", col)
    _assert_same_as_join(out, left, right, left_on, "key", col)
    if case == "repeated":  # the join repeats the left rows that meet a repeated key (or null)
        assert len(out) == 8


def test_key_lookup_kernel_checks_its_inputs():
    k32, k64 = np.array([1, 2], np.int32), np.array([1, 2], np.int64)
    with pytest.raises(TypeError):
        _kernels.key_lookup(k32, None, k64, None)
    with pytest.raises(ValueError):
        _kernels.key_lookup(k32, None, k32, None, np.zeros(3))
    with pytest.raises(TypeError):
        _kernels.key_lookup(k32, None, k32, None, np.zeros(2, np.int32))
    with pytest.raises(ValueError):
        _kernels.key_lookup(k32, np.ones(1, np.uint8), k32, None)
    assert _kernels.key_lookup(k32, None, np.array([2, 2], np.int32), None) is None


# ---- kernel pass-through ----

def test_roll_agg_gp_are_one_function_passing_eleven_arguments(monkeypatch):
    assert Cohortix.agg is Cohortix.roll and Cohortix.gp is Cohortix.roll
    assert Cohortix.roll.__name__ == "roll"
    calls = []
    monkeypatch.setattr(cx, "Cohortix_master", lambda *a, **kw: calls.append((a, kw)) or "result")
    args = tuple(range(11))
    assert Cohortix.gp(*args) == "result"
    assert calls == [(args, {})]
    for n in (10, 12):
        with pytest.raises(TypeError):
            Cohortix.roll(*range(n))


@pytest.mark.parametrize("op, col_time, k", [("agg_mean", None, None), ("gp_sum", None, None),
                                             ("roll_mean", "t", 2)])
@pytest.mark.parametrize("mask_len", [2, 4])
def test_roll_agg_gp_refuse_a_mask_of_another_length(op, col_time, k, mask_len):
    df = pl.DataFrame({"k": [1, 1, 2], "v": [1.0, 2.0, 3.0], "t": [0, 1, 0]})
    caches, p1p2, a_keys = {}, {}, {}
    with pytest.raises(ValueError, match="mask"):
        Cohortix.roll(df, ["k"], ["v"], op, col_time, k, caches, p1p2, "T0.k", a_keys, np.ones(mask_len, bool))
    assert caches == {} and a_keys == {}  # nothing half-built is left behind
    ok = Cohortix.roll(df, ["k"], ["v"], op, col_time, k, caches, p1p2, "T0.k", a_keys, np.ones(3, bool))
    assert len(ok) == (2 if op.startswith("gp") else 3)


def test_merge_roll_passes_names_and_shifts_as_keywords(monkeypatch):
    calls = []
    monkeypatch.setattr(cx, "OP_merge_master", lambda *a, **kw: calls.append((a, kw)) or "result")
    assert Cohortix.merge_roll(*range(12)) == "result"
    assert calls[-1] == (tuple(range(12)), {"name_L": "df_L", "name_R": "df_R", "shift_t": 0, "shift_k": 0})
    Cohortix.merge_roll(*range(16))
    assert calls[-1] == (tuple(range(12)), {"name_L": 12, "name_R": 13, "shift_t": 14, "shift_k": 15})
    for n in (11, 17):
        with pytest.raises(TypeError):
            Cohortix.merge_roll(*range(n))


# ---- operator-list self-check ----

def test_get_op_list_returns_the_class_list():
    out = Cohortix.get_op_list()
    assert out is Cohortix.op_list
    assert out == ["x", "roll", "agg", "gp", "merge", "merge_roll"]
    with pytest.raises(TypeError):
        Cohortix.get_op_list(1)


@pytest.mark.parametrize("change, message", [
    (lambda mp: mp.delattr(Cohortix, "merge"), "less = set(), more = {'merge'}"),
    (lambda mp: mp.setattr(Cohortix, "_extra", lambda: None, raising=False), "less = {'_extra'}, more = set()"),
])
def test_get_op_list_reports_both_differences(monkeypatch, change, message):
    change(monkeypatch)
    with pytest.raises(AssertionError) as err:
        Cohortix.get_op_list()
    assert str(err.value) == message


def test_get_op_list_ignores_dunder_names_and_repeats(monkeypatch):
    monkeypatch.setattr(Cohortix, "__extra__", lambda: None, raising=False)
    monkeypatch.setattr(Cohortix, "op_list", Cohortix.op_list + ["x"])
    assert Cohortix.get_op_list() is Cohortix.op_list


@pytest.mark.parametrize("dtype, right_keys, left_keys, want", [
    (pl.Int16, [None, 4, -1], [-1, None, 4, 9], [3, 1, 2, np.nan]),
    (pl.Float64, [np.nan, 0.0, None, 2.5], [-0.0, np.nan, None, 7.0, 2.5], [2, 1, 3, np.nan, 4]),
    (pl.Float32, [np.nan], [np.nan], [1]),  # one row each: the frame library's join misses this one
    (pl.Boolean, [True, None, False], [None, False, True], [2, 3, 1]),
    (pl.Date, [date(2020, 1, 2), None], [None, date(2020, 1, 2), date(2020, 1, 3)], [2, 1, np.nan]),
    (pl.String, ["a", None], [None, "a", "b"], [2, 1, np.nan]),
])
def test_merge_matches_null_keys_nan_keys_and_both_zeros(dtype, right_keys, left_keys, want):
    right = pl.DataFrame({"key": pl.Series(right_keys, dtype=dtype),
                          "v": np.arange(1, len(right_keys) + 1, dtype=np.float64)})
    left = pl.DataFrame({"k": pl.Series(left_keys, dtype=dtype)})
    np.testing.assert_array_equal(Cohortix.merge(left, right, "k", "key", "v"), want)


@pytest.mark.parametrize("dtype", [pl.Float32, pl.Float64])
def test_merge_on_scattered_float_keys_against_a_lookup_by_value(rng, dtype):
    """Many distinct float keys (NaN, both zeros and the null among them), shuffled left rows."""
    distinct = np.unique(rng.standard_normal(400).astype(np.float32) * 1e6)
    right_keys = pl.Series("key", list(distinct[distinct != 0]) + [np.nan, -0.0, None], dtype=dtype)
    right = pl.DataFrame({"key": right_keys, "v": rng.standard_normal(len(right_keys))})
    left_keys = right_keys.to_list() + [0.0, 0.5, np.nan, None]
    left = pl.DataFrame({"k": pl.Series(rng.permutation(np.array(left_keys, dtype=object)).tolist(), dtype=dtype)})

    def label(v):
        return "null" if v is None else ("nan" if v != v else v + 0.0)

    by_key = dict(zip(map(label, right["key"].to_list()), right["v"].to_list()))
    want = [by_key.get(label(v), np.nan) for v in left["k"].to_list()]
    np.testing.assert_array_equal(Cohortix.merge(left, right, "k", "key", "v"), want)


def test_key_lookup_kernel_matches_the_right_null_and_refuses_two():
    right, right_valid = np.array([5, 0, 7], np.int32), np.array([1, 0, 1], np.uint8)
    left, left_valid = np.array([0, 7, 9, 5], np.int32), np.array([0, 1, 1, 1], np.uint8)
    pos, n_miss = _kernels.key_lookup(left, left_valid, right, right_valid)
    assert pos.tolist() == [1, 2, -1, 0] and n_miss == 1
    assert _kernels.key_lookup(left, left_valid, right, np.array([0, 0, 1], np.uint8)) is None


@pytest.mark.parametrize("lanes", [4, 8, 16])
def test_md5_of_every_vector_width_equals_hashlib(lanes):
    # The digest runs 4, 8 or 16 messages at a time by what the processor offers: each
    # width this machine has must give hashlib's digest, texts of every one-block length.
    rng = np.random.default_rng(lanes)
    texts = [bytes(rng.integers(32, 127, size=n, dtype=np.uint8)) for n in list(range(56)) + [5] * 37]
    got = _kernels._md5_prefix28_lanes(texts, lanes)
    if got is None:
        pytest.skip("this processor has no %d-lane vectors" % lanes)
    assert got == [int(hashlib.md5(t).hexdigest()[:7], 16) for t in texts]
