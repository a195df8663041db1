"""The data container: frames and views, the column type policy, masks, readers,
float32 matrices, removal, the feature batch driver and value hashing."""
import gc
import re

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova.core.Tabulon as tabulon_module
from kestrova.core.Tabulon import Tabulon


@pytest.fixture
def dm():
    return Tabulon(pl.DataFrame({
        "i": np.arange(6, dtype=np.int64),
        "f": np.linspace(0.0, 1.0, 6),
        "s": list("abcabc"),
    }))


class FakeEvalon:
    """Stands in for the feature generator: stores the row index (plus one) under the
    record's column name, and fails for the operator "boom"."""
    calls = []

    @staticmethod
    def fe_generator(dm, fe, keep_name=False):
        FakeEvalon.calls.append(fe["name"])
        if fe["op"] == "boom":
            raise RuntimeError("boom")
        name = fe["name_new"] if fe["name_new"] is not None else fe["name"]
        dm.set_by_col(name, np.arange(len(dm), dtype=np.float64) + 1.0)


@pytest.fixture
def fake_dm(dm):
    FakeEvalon.calls = []
    dm.Evalon = FakeEvalon
    return dm


# ---------------------------------------------------------------- construction, views

def test_construction_and_views(dm):
    empty = Tabulon()
    assert empty.shape() == {}
    with pytest.raises(KeyError):
        len(empty)
    for other in (pd.Series([1.0]), np.zeros(3), pl.DataFrame({"a": [1]}).lazy(),
                  type("Sub", (pd.DataFrame,), {})({"a": [1]})):
        assert Tabulon(other).shape() == {}

    assert dm.df_dict["T0"].columns == ["i", "f", "s"]
    assert dm.df_dict["T0"].dtypes == [pl.Int32, pl.Float32, pl.String]
    wide = Tabulon(pd.DataFrame({"i": [1, 2], "f": [0.5, 1.5]}), dtype="float64")
    assert wide.df_dict["T0"].dtypes == [pl.Int64, pl.Float64]
    assert len(dm) == 6 and dm.shape() == {"T0": (6, 3)}

    assert dm.head(0).shape == (0, 3)
    assert dm.tail(0).height == 6
    assert dm.head(9).height == 6 and dm.head(-2).height == 4
    assert dm.tail(2)["i"].to_list() == [4, 5] and dm.tail(-4)["i"].to_list() == [4, 5]


def test_dtypes_reads_first_ten_rows_only():
    dm = Tabulon(pl.DataFrame({"a": [None] + list(range(1, 12)), "b": list(range(12))}))
    assert str(dm.dtypes()["a"]) == "float64"
    assert dm.dtypes_vc().to_dict() == {np.dtype("float64"): 1, np.dtype("int32"): 1}
    later_null = Tabulon(pl.DataFrame({"a": list(range(10)) + [None, None]}))
    assert str(later_null.dtypes()["a"]) == "int32"


def test_sort_values_and_exist(dm):
    dm.sort_values("f", reverse=True)
    assert dm.df_dict["T0"]["i"].to_list() == [5, 4, 3, 2, 1, 0]
    dm.sort_values(["s", "i"], reverse=[False, True])
    assert dm.df_dict["T0"]["i"].to_list() == [3, 0, 4, 1, 5, 2]
    before = dm.df_dict["T0"]
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        dm.sort_values("nope")
    assert dm.df_dict["T0"] is before

    assert dm.exist("f") and not dm.exist("add(i, f)")
    dm.namer.name_dict_all["add(i, f)"] = {"name_new": None}
    assert dm.exist("add(i, f)")
    with pytest.raises(KeyError):
        dm.exist("f", df_name="T9")


def test_dump_hands_container_to_writer(dm, monkeypatch):
    seen = []
    monkeypatch.setattr(tabulon_module, "dump_dm", lambda *args: seen.append(args))
    assert dm.dump("dir") is None
    assert seen == [(dm, "dir", True, "parquet")]


# ---------------------------------------------------------------- type policy

I64 = np.array([1, -2, 3], dtype=np.int64)
F64 = np.array([0.5, np.nan, 2.0])


@pytest.mark.parametrize("make, dtype, expected", [
    (lambda: I64, "float32", pl.Int32),
    (lambda: I64, "int64", pl.Int64),
    (lambda: I64, "Float64", pl.Int32),
    (lambda: I64, "int32", pl.Int32),
    (lambda: I64, np.int64, pl.Int32),
    (lambda: np.array([1, 2, 3], dtype=np.uint64), "float32", pl.Int32),
    (lambda: F64, "float32", pl.Float32),
    (lambda: F64, "float64", pl.Float64),
    (lambda: pd.Series(F64, index=[7, 8, 9]), "float32", pl.Float32),
    (lambda: pd.Series([1, 2, 3], dtype="Int64"), "x", pl.Int32),
    (lambda: pd.Series([1.5, None, 3], dtype="Float64"), "x", pl.Float32),
    (lambda: pl.Series(F64), "float32", pl.Float32),
    (lambda: pl.Series(I64), "float32", pl.Int32),
    (lambda: pl.Series([1, 2, 3], dtype=pl.UInt64), "float32", pl.Int32),
    (lambda: I64.astype(np.int16), "float32", pl.Int16),
    (lambda: I64.astype(np.uint32), "float32", pl.UInt32),
    (lambda: np.array([True, False, True]), "float32", pl.Boolean),
    (lambda: np.array(["a", "b", "c"], dtype=object), "float32", pl.String),
    (lambda: np.array(["2024-01-01"] * 3, dtype="datetime64[ns]"), "float32", pl.Datetime("ns")),
    (lambda: [1, 2, 3], "int64", pl.Int64),
])
def test_type_policy(make, dtype, expected):
    dm = Tabulon()
    dm.set_by_col("a", make(), dtype=dtype)
    s = dm.df_dict["T0"]["a"]
    assert s.dtype == expected
    assert s.len() == 3


def test_narrowing_keeps_values_and_row_order():
    dm = Tabulon()
    dm.set_by_col("a", pd.Series([3.0, np.nan, 1.0], index=[9, 2, 5]))
    assert dm.df_dict["T0"]["a"].to_list() == [3.0, None, 1.0]
    dm.set_by_col("b", np.array([3.0, np.nan, 1.0]))
    assert dm.df_dict["T0"]["b"].is_nan().to_list() == [False, True, False]


@pytest.mark.parametrize("x", [
    np.array([0, 2 ** 31], dtype=np.int64),
    np.array([-(2 ** 31) - 1, 0], dtype=np.int64),
    np.array([2 ** 63], dtype=np.uint64),
    pd.Series([2 ** 40, None], dtype="Int64"),
    pl.Series([2 ** 40, 1]),
])
def test_narrowing_refuses_values_beyond_int32(x):
    dm = Tabulon()
    with pytest.raises(OverflowError, match="'big'"):
        dm.set_by_col("big", x)
    assert dm.df_dict["T0"].width == 0
    dm.set_by_col("big", x, dtype="int64")
    assert dm.df_dict["T0"]["big"].len() == len(x)


def test_narrowing_range_in_frames():
    with pytest.raises(OverflowError, match="'big'"):
        Tabulon(pd.DataFrame({"ok": [1, 2], "big": np.array([1, 2 ** 33])}))
    with pytest.raises(OverflowError, match="'big'"):
        Tabulon(pl.DataFrame({"big": [-(2 ** 33), 0]}))
    edge = Tabulon(pl.DataFrame({"e": [-(2 ** 31), 2 ** 31 - 1]}))
    assert edge.df_dict["T0"]["e"].dtype == pl.Int32
    assert edge.df_dict["T0"]["e"].to_list() == [-(2 ** 31), 2 ** 31 - 1]


def test_set_by_col_storage_rules(dm):
    with pytest.raises(AttributeError):
        dm.set_by_col("a", [1, 2, 3], df_name="T5")
    assert dm.df_dict["T5"].shape == (0, 0)

    dm.set_by_col("a", np.arange(5, dtype=np.float64), df_name="T9")
    with pytest.raises(pl.exceptions.ShapeError):
        dm.set_by_col("b", np.arange(3), df_name="T9")
    assert dm.df_dict["T9"].columns == ["a"] and dm.df_dict["T9"].height == 5

    dm.set_by_col("i", np.full(6, 7.0))
    dm.set_by_col("new", np.zeros(6, dtype=np.int64))
    assert dm.df_dict["T0"].columns == ["i", "f", "s", "new"]
    assert dm.df_dict["T0"]["i"].to_list() == [7.0] * 6

    dm64 = Tabulon(dtype="float64")
    dm64.set_by_df(pd.DataFrame({"a": [1.5, 2.5]}))
    dm64.set_by_col("b", np.array([1.5, 2.5]))
    assert dm64.df_dict["T0"].dtypes == [pl.Float64, pl.Float32]


def test_stores_follow_columns_moved_by_other_code(dm):
    # Stores find a column's place through a remembered position: every way the frame
    # changes under the container (removal, re-sorting, a frame put in by hand, columns
    # appended in bulk) must still replace the right column and keep earlier frames.
    dm.set_by_col("a", np.full(6, 1.0))
    dm.set_by_col("b", np.full(6, 2.0))
    dm.drop(["f"], verbose=False)
    before = dm.df_dict["T0"]
    dm.set_by_col("b", np.full(6, 3.0))
    dm.set_by_col("a", np.full(6, 4.0))
    frame = dm.df_dict["T0"]
    assert frame.columns == ["i", "s", "a", "b"]
    assert frame["a"].to_list() == [4.0] * 6 and frame["b"].to_list() == [3.0] * 6
    assert before.columns == ["i", "s", "a", "b"] and before["b"].to_list() == [2.0] * 6
    dm.df_dict["T0"] = frame.select(["b", "s", "a", "i"])
    dm.set_by_col("a", np.full(6, 5.0))
    dm.set_by_col("c", np.full(6, 6.0))
    dm.set_by_cols(["d"], np.zeros((6, 1)))
    dm.set_by_col("d", np.full(6, 7.0))
    dm.sort_values("i", reverse=True)
    dm.set_by_col("i", np.arange(6))
    frame = dm.df_dict["T0"]
    assert frame.columns == ["b", "s", "a", "i", "c", "d"]
    assert [frame[c].to_list()[0] for c in ("b", "a", "i", "c", "d")] == [3.0, 5.0, 0, 6.0, 7.0]
    assert dm._column("T0", "a").to_list() == [5.0] * 6
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        dm._column("T0", "f")


def test_set_by_cols(dm):
    m = np.arange(12, dtype=np.float64).reshape(6, 2)
    dm.set_by_cols(["a", "b"], m)
    assert dm.df_dict["T0"].columns == ["i", "f", "s", "a", "b"]
    assert dm.df_dict["T0"]["b"].dtype == pl.Float64
    assert dm.df_dict["T0"]["b"].to_list() == m[:, 1].tolist()

    cube = np.arange(24, dtype=np.int64).reshape(3, 2, 4)
    dm.set_by_cols(["c0", "c1", "c2"], cube)  # the fourth position of the last axis is ignored
    assert dm.df_dict["T0"]["c2"].to_list() == cube[..., 2].ravel().tolist()
    assert dm.df_dict["T0"].columns[-3:] == ["c0", "c1", "c2"]

    before = dm.df_dict["T0"]
    with pytest.raises(pl.exceptions.DuplicateError):
        dm.set_by_cols(["z", "a"], m)
    with pytest.raises(ValueError, match="rows"):
        dm.set_by_cols(["z"], np.zeros((5, 1)))
    assert dm.df_dict["T0"] is before
    with pytest.raises(KeyError):
        dm.set_by_cols(["z"], m, df_name="nope")
    assert "nope" not in dm.df_dict


# ---------------------------------------------------------------- masks

def test_set_mask_stores_bools_and_positions(dm):
    with pytest.warns(UserWarning, match="rows equal to 1"):
        dm.set_mask(np.array([0, 1, 2, 1]), "m")
    assert dm.masker.mask_DICT["m"].tolist() == [False, True, True, True]
    assert dm.masker.idx_DICT["m"].dtype == np.uint32
    assert dm.masker.idx_DICT["m"].tolist() == [1, 3]
    dm.set_mask(np.array([[0.0, 1.0], [1.0, 0.0]]), "f")
    dm.set_mask(np.array([[False, True], [True, False]]), "b")
    for name in ("f", "b"):
        assert dm.masker.mask_DICT[name].tolist() == [False, True, True, False]
        assert dm.masker.idx_DICT[name].tolist() == [1, 2]


def test_set_mask_ALL(capsys):
    dm = Tabulon(pl.DataFrame({"a": np.arange(10)}))
    dm.set_mask_ALL(k=3, verbose=True)
    out = capsys.readouterr().out
    assert "[+] set_mask_ALL, n = 10, k = 3\n" in out and "[+] p1p2_list = " in out
    ranges = tabulon_module.get_p1p2_list(10, 3, method="tail")
    for i, (p1, p2) in enumerate(ranges):
        assert dm.masker.idx_DICT["__ALL___%d" % i].tolist() == list(range(p1, p2))
    dm12 = Tabulon(pl.DataFrame({"a": np.arange(5)}))
    dm12.set_mask_ALL(k=7, prefix="P")
    assert sorted(dm12.masker.mask_DICT) == ["P_%d" % i for i in range(7)]
    assert sum(dm12.masker.mask_DICT["P_%d" % i].sum() for i in range(7)) == 5


def test_sample_mask(dm, capsys):
    mask = np.array([True, False, True, True, False, True, True])
    with pytest.raises(AssertionError, match="n is None and frac is None"):
        dm.sample_mask(mask)
    for bad in (1, 8):
        with pytest.raises(AssertionError, match="n is not valid"):
            dm.sample_mask(mask, n=bad)
    a = dm.sample_mask(mask, n=3)
    assert a.sum() == 3 and not (a & ~mask).any()
    assert np.array_equal(a, dm.sample_mask(mask, n=3))
    assert np.array_equal(dm.sample_mask(mask, n=7), mask)
    assert dm.sample_mask(mask, frac=0).sum() == 0
    assert dm.sample_mask(mask, frac=0.5).sum() == 3
    assert capsys.readouterr().out.splitlines()[0] == "[+] 5 -> 3"


def test_get_mask_mask(dm):
    dm.set_mask(np.array([1, 1, 0, 1, 0, 0]), "data")
    dm.set_mask(np.array([0, 1, 1, 1, 1, 0]), "val")
    assert dm.get_mask_mask("data", "val").tolist() == [False, True, True]
    assert dm.get_mask_mask("data", "data").tolist() == [True] * 3


# ---------------------------------------------------------------- readers

@pytest.fixture
def wide():
    rng = np.random.default_rng(7)
    data = {"c%d" % j: rng.normal(size=100) for j in range(10)}
    data["c3"][rng.random(100) < 0.2] = np.nan
    dm = Tabulon(pd.DataFrame(data))
    dm.set_mask(np.isin(np.arange(100), [3, 50, 7, 99, 0]), "few")
    dm.set_mask(np.arange(100) >= 10, "many")
    return dm


def test_frame_readers_follow_the_ratio_rule(wide):
    cols8 = ["c%d" % j for j in (7, 1, 2, 3, 4, 5, 6, 0)]
    few = wide.get_cols_pandas(cols8, mask_name="few")
    assert list(few.index) == [0, 1, 2, 3, 4] and list(few.columns) == cols8
    many = wide.get_cols_pandas(["c3"], mask_name="many")
    assert list(many.index) == list(range(10, 100))
    ref = wide.df_dict["T0"].to_pandas()
    np.testing.assert_array_equal(few.to_numpy(), ref[cols8].to_numpy()[[0, 3, 7, 50, 99]])
    np.testing.assert_array_equal(many["c3"].to_numpy(), ref["c3"].to_numpy()[10:])
    for name, cols in (("few", cols8), ("many", ["c3"])):
        pol = wide.get_cols_polars(cols, mask_name=name)
        np.testing.assert_array_equal(pol.to_numpy(), wide.get_cols_pandas(cols, mask_name=name).to_numpy())
    copy = wide.get_cols_polars()
    assert copy.columns == ["c%d" % j for j in range(10)]
    copy.drop_in_place("c0")
    assert wide.df_dict["T0"].width == 10
    assert wide.get_cols_polars(["c2", "c1"]).columns == ["c2", "c1"]


def test_column_readers(wide):
    ref = wide.df_dict["T0"]["c3"].to_numpy()
    s = wide.get_col_pandas("c3", mask_name="few")
    assert list(s.index) == [0, 3, 7, 50, 99]
    np.testing.assert_array_equal(s.to_numpy(), ref[[0, 3, 7, 50, 99]])
    np.testing.assert_array_equal(wide.get_col_numpy("c3", mask_name="few"), ref[[0, 3, 7, 50, 99]])
    assert isinstance(wide.get_col_polars("c3", mask_name="few"), pl.Series)
    assert isinstance(wide.get_col_polars("c3"), pl.Series)
    wide.set_mask(np.zeros(100), "none")
    assert len(wide.get_col_numpy("c1", mask_name="none")) == 0
    assert wide.get_cols_pandas(["c1", "c2"], mask_name="none").shape == (0, 2)
    assert wide.get_cols_polars(["c1", "c2"], mask_name="none").shape == (0, 2)
    with pytest.raises(KeyError):
        wide.get_col_numpy("c1", mask_name="nope")


def test_masked_readers_on_empty_frames():
    dm = Tabulon()
    dm.set_by_col("a", np.zeros(0))
    dm.set_mask(np.zeros(0), "m")
    assert dm.get_cols_pandas(["a"], mask_name="m").shape == (0, 1)
    assert dm.get_cols_polars(["a"], mask_name="m").shape == (0, 1)
    assert dm.get_cols_pandas([], mask_name="m").shape[1] == 0
    for kwargs in ({"method": "x"}, {"method": "x", "is_big": True}, {}):
        assert dm.get_cols_numpy(["a"], mask_name="m", **kwargs).shape == (0, 1)
    assert dm.ks_get_cols_numpy(["a"], mask_name="m").shape == (0, 1)

    no_cols = Tabulon(pl.DataFrame({"a": np.arange(4.0)}))
    no_cols.set_mask(np.array([1, 0, 1, 1]), "m")
    no_cols.drop_all()
    assert no_cols.get_cols_pandas(mask_name="m").shape == (3, 0)
    assert no_cols.get_cols_polars(mask_name="m").width == 0
    for kwargs in ({"method": "x"}, {"method": "x", "is_big": True}, {}):
        assert no_cols.get_cols_numpy(mask_name="m", **kwargs).shape == (3, 0)
    assert no_cols.ks_get_cols_numpy(mask_name="m").shape == (3, 0)


# ---------------------------------------------------------------- float32 matrices

STRATEGIES = [
    ("fill", {}),
    ("chunk", {"method": "x", "is_big": True}),
    ("chunk_numba", {"method": "x", "is_big": True, "use_numba": True}),
    ("whole", {"method": "x"}),
    ("whole_numba", {"method": "x", "use_numba": True}),
]


@pytest.fixture(scope="module")
def numeric():
    rng = np.random.default_rng(11)
    n = 997
    cols = {}
    for j in range(45):
        x = rng.normal(size=n) * 10 ** (j % 4)
        x[rng.random(n) < 0.1] = np.nan
        cols["c%02d" % j] = x
    df = pl.DataFrame(cols).with_columns(
        pl.Series("ints", rng.integers(-5, 5, n)),
        pl.Series("nullint", [None if v % 7 == 0 else v for v in range(n)], dtype=pl.Int64),
    )
    dm = Tabulon(df)
    dm.set_mask(rng.random(n) < 0.3, "m")
    dm.set_mask(rng.random(n) < 0.98, "big")
    dm.set_by_col("g", np.arange(n // 2) * 1.0, df_name="T1")
    return dm


@pytest.mark.parametrize("mask_name", [None, "m", "big"])
@pytest.mark.parametrize("cols", [None, ["c07", "ints", "nullint", "c00"], ["c02"]])
def test_extraction_strategies_agree_with_polars(numeric, mask_name, cols):
    frame = numeric.df_dict["T0"]
    sel = frame.columns if cols is None else cols
    ref = frame.select(sel).to_pandas().to_numpy(dtype=np.float64).astype(np.float32)
    if mask_name is not None:
        ref = ref[numeric.masker.idx_DICT[mask_name]]
    results = {name: numeric.get_cols_numpy(cols, mask_name=mask_name, **kw)
               for name, kw in STRATEGIES}
    results["parallel"] = numeric.ks_get_cols_numpy(cols, mask_name=mask_name, n_jobs=3)
    for name, a in results.items():
        assert a.dtype == np.float32, name
        np.testing.assert_array_equal(a, ref, err_msg=name)
    assert results["fill"].flags.f_contiguous
    assert results["chunk"].flags.c_contiguous and results["parallel"].flags.c_contiguous


def test_extraction_shapes(numeric):
    assert numeric.get_cols_numpy([]).shape == (997, 0)
    assert numeric.get_cols_numpy([], method="x").shape == (997, 0)
    assert numeric.get_cols_numpy([], method="x", is_big=True).shape == (997, 0)
    assert numeric.ks_get_cols_numpy([]).shape == (997, 0)
    assert numeric.get_cols_numpy(is_big=True).flags.f_contiguous
    t1 = numeric.ks_get_cols_numpy(df_name="T1", n_jobs=8)
    assert t1.shape == (498, 1) and t1[-1, 0] == 497.0


def test_chunk_bounds(numeric, monkeypatch):
    seen = []
    frame = numeric.df_dict["T0"]

    class Spy(pl.DataFrame):
        def __getitem__(self, key):
            if isinstance(key, list):
                seen.append(len(key))
            return frame[key]

    numeric.df_dict["T0"] = Spy(frame)
    try:
        cols = frame.columns[:45]
        numeric.get_cols_numpy(cols, method="x", is_big=True)
        assert seen == [20, 20, 5]
        seen.clear()
        numeric.get_cols_numpy(cols[:40], method="x", is_big=True)
        assert seen == [20, 20]
    finally:
        numeric.df_dict["T0"] = frame


def test_parallel_extraction_of_other_column_kinds():
    rng = np.random.default_rng(5)
    n = 5000
    chunked = pl.concat([pl.DataFrame({"two": rng.normal(size=n // 2)}),
                         pl.DataFrame({"two": rng.normal(size=n - n // 2)})], rechunk=False)
    dm = Tabulon(chunked)
    dm.set_by_col("flag", rng.random(n) < 0.5)
    dm.set_by_col("u8", rng.integers(0, 255, n).astype(np.uint8))
    dm.set_by_col("f64", rng.normal(size=n), dtype="float64")
    dm.set_by_col("nullf", pl.Series([None, 1.5] * (n // 2), dtype=pl.Float32))
    dm.set_by_col("text", np.array(["a"] * n, dtype=object))
    dm.set_mask(rng.random(n) < 0.4, "m")
    cols = ["flag", "two", "nullf", "u8", "f64", "nullf", "two"]
    uniq = list(dict.fromkeys(cols))
    full = dm.df_dict["T0"].select(uniq).to_pandas().astype(np.float32).to_numpy()
    full = full[:, [uniq.index(c) for c in cols]]
    for mask_name in (None, "m"):
        ref = full if mask_name is None else full[dm.masker.idx_DICT[mask_name]]
        np.testing.assert_array_equal(dm.get_cols_numpy(cols, mask_name=mask_name), ref)
        np.testing.assert_array_equal(dm.ks_get_cols_numpy(cols, mask_name=mask_name, n_jobs=4), ref)
    with pytest.raises(ValueError):
        dm.ks_get_cols_numpy(["text"])
    dm.set_by_col("short", np.zeros(10), df_name="T1")
    with pytest.raises(IndexError):
        dm.ks_get_cols_numpy(["short"], df_name="T1", mask_name="m")


def test_row_matrix_kernel_checks():
    from kestrova import _kernels
    src = [np.arange(4, dtype=np.float64), np.arange(4, dtype=np.int8)]
    out = np.zeros((4, 3), dtype=np.float32)
    _kernels._columns_to_rows(out, np.array([2, 0]), src, np.array([3, 3, 0, 1], dtype=np.uint32), 1, 3)
    assert out.tolist() == [[0, 0, 0], [3, 0, 3], [0, 0, 0], [0, 0, 0]]
    bad_calls = [
        (TypeError, (np.zeros((4, 3)), [0], src[:1], None, 0, 4)),
        (ValueError, (np.zeros((4, 3), dtype=np.float32, order="F"), [0], src[:1], None, 0, 4)),
        (IndexError, (out, [3], src[:1], None, 0, 4)),
        (IndexError, (out, [0], src[:1], None, 0, 5)),
        (IndexError, (np.zeros((5, 3), dtype=np.float32), [0], src[:1], None, 0, 5)),
        (IndexError, (out, [0], src[:1], np.array([0, 4, 0, 0], dtype=np.int64), 0, 4)),
        (IndexError, (out, [0], src[:1], np.array([0, -1, 0, 0], dtype=np.int64), 0, 4)),
        (TypeError, (out, [0], src[:1], np.array([0, 1, 0, 0], dtype=np.int32), 0, 4)),
        (TypeError, (out, [0], [[1.0, 2.0, 3.0, 4.0]], None, 0, 4)),
        (ValueError, (out, [0, 1], src[:1], None, 0, 4)),
    ]
    before = out.copy()
    for err, args in bad_calls:
        with pytest.raises(err):
            _kernels._columns_to_rows(*args)
    np.testing.assert_array_equal(out, before)


def test_matrix_kernels_against_numpy():
    # Both memory orders, every column covered or only some, with and without row
    # positions, over several cache blocks and an unaligned row range.
    from kestrova import _kernels
    rng = np.random.default_rng(11)
    n = 70_001
    src = [rng.standard_normal(n), rng.integers(-9, 9, n).astype(np.int16),
           rng.standard_normal(n).astype(np.float32), rng.random(n) < 0.5]
    src[0][rng.integers(0, n, 500)] = np.nan
    full = np.column_stack([x.astype(np.float32) for x in src])
    rows = np.sort(rng.choice(n, 40_000, replace=False)).astype(np.uint32)
    out = _kernels._result_matrix(n, 4, False)
    _kernels._columns_to_rows(out, [3, 1, 0, 2], [src[3], src[1], src[0], src[2]], None, 0, n)
    np.testing.assert_array_equal(out, full)
    # float32 sources in runs of neighbouring columns and out of order, odd row ranges
    f32 = [rng.standard_normal(n).astype(np.float32) for _ in range(9)]
    order = [0, 1, 2, 3, 8, 6, 7, 5, 4]
    for p1, p2, width in ((0, n, 9), (3, n - 2, 9), (5, n - 1, 10)):
        out = np.zeros((n, width), dtype=np.float32)
        _kernels._columns_to_rows(out, order, f32, None, p1, p2)
        want = np.zeros((n, width), dtype=np.float32)
        want[p1:p2, order] = np.column_stack(f32)[p1:p2]
        np.testing.assert_array_equal(out, want)
    out = np.full((len(rows), 4), 7.0, dtype=np.float32)
    _kernels._columns_to_rows(out, [0, 1, 2, 3], src, rows, 333, len(rows) - 5)
    np.testing.assert_array_equal(out[333:-5], full[rows][333:-5])
    assert (out[:333] == 7).all() and (out[-5:] == 7).all()
    for positions, cols, idx in (([0, 1, 2, 3], [0, 1, 2, 3], None), ([3, 1], [0, 2], rows)):
        height = n if idx is None else len(idx)
        out = np.full((height, 4), 7.0, dtype=np.float32, order="F")
        _kernels._columns_to_cols(out, positions, [src[c] for c in cols], idx)
        want = np.full((height, 4), 7.0, dtype=np.float32)
        want[:, positions] = full[:, cols] if idx is None else full[idx][:, cols]
        np.testing.assert_array_equal(out, want)
    f_out = np.zeros((4, 2), dtype=np.float32, order="F")
    bad_calls = [
        (ValueError, (np.zeros((4, 2), dtype=np.float32), [0], [np.arange(4.0)], None)),
        (TypeError, (np.zeros((4, 2), order="F"), [0], [np.arange(4.0)], None)),
        (IndexError, (f_out, [0], [np.arange(3.0)], None)),
        (IndexError, (f_out, [2], [np.arange(4.0)], None)),
        (IndexError, (f_out, [0], [np.arange(4.0)], np.array([0, 1, 2, 9], dtype=np.uint32))),
        (ValueError, (f_out, [0], [np.arange(4.0)], np.array([0, 1], dtype=np.uint32))),
    ]
    for err, args in bad_calls:
        with pytest.raises(err):
            _kernels._columns_to_cols(*args)
    assert not f_out.any()


@pytest.fixture(scope="module")
def nullable():
    # Columns of every kind the hand-out reads from its buffers, nulls spread over
    # several pieces and blocks of rows; sliced by one row, so that every buffer and
    # bitmap starts at an offset.
    rng = np.random.default_rng(23)
    n = 150_002

    def with_nulls(x, dtype, share=0.05):
        return pl.Series(x, dtype=dtype).scatter(np.flatnonzero(rng.random(n) < share), None)

    f32 = rng.standard_normal(n).astype(np.float32)
    f32[rng.random(n) < 0.05] = np.nan
    frame = pl.DataFrame([
        with_nulls(f32, pl.Float32).alias("f32"),
        pl.Series("plain", rng.standard_normal(n).astype(np.float32)),
        with_nulls(rng.integers(-2 ** 30, 2 ** 30, n), pl.Int64).alias("i64"),
        with_nulls(rng.integers(0, 255, n), pl.UInt8, share=0.5).alias("u8"),
        pl.Series("i16", rng.integers(-999, 999, n).astype(np.int16)),
        pl.Series("flag", rng.random(n) < 0.5),
        with_nulls(np.arange(n, dtype=np.int32), pl.Int32, share=0.999).alias("sparse"),
    ]).slice(1)
    f64 = with_nulls(rng.standard_normal(n) * 1e3, pl.Float64).slice(1)

    def make(offset=0, length=None):
        # the container keeps float64 only when asked to
        dm = Tabulon(frame.slice(offset, length))
        dm.set_by_col("f64", f64.slice(offset, length), dtype="float64")
        return dm

    return make


def _float32_reference(frame, cols):
    uniq = list(dict.fromkeys(cols))
    full = frame.select(uniq).to_pandas().to_numpy(dtype=np.float64).astype(np.float32)
    return full[:, [uniq.index(c) for c in cols]]


@pytest.mark.parametrize("n_rows", [None, 0, 1])
def test_matrix_hand_out_reads_nulls_and_kinds_as_the_frame_converts_them(nullable, n_rows):
    dm = nullable() if n_rows is None else nullable(7, n_rows)
    frame = dm.df_dict["T0"]
    assert frame["f64"].dtype == pl.Float64
    if n_rows is None:
        assert frame["i64"].null_count() > 0 and frame["f32"].to_arrow().offset > 0
    cols = ["u8", "f32", "plain", "f64", "flag", "i64", "i16", "sparse", "f32"]
    rng = np.random.default_rng(1)
    dm.set_mask(rng.random(frame.height) < 0.6, "m")
    dm.set_mask(np.zeros(frame.height, dtype=bool), "none")
    full = _float32_reference(frame, cols)
    for mask_name in (None, "m", "none"):
        ref = full if mask_name is None else full[dm.masker.idx_DICT[mask_name]]
        by_col = dm.get_cols_numpy(cols, mask_name=mask_name)
        by_row = dm.ks_get_cols_numpy(cols, mask_name=mask_name, n_jobs=3)
        assert by_col.flags.f_contiguous and by_row.flags.c_contiguous
        for a in (by_col, by_row):
            assert a.dtype == np.float32 and a.shape == ref.shape
            np.testing.assert_array_equal(a, ref, err_msg=str(mask_name))
    # columns left alone by a result that holds only some kinds keep nothing stale
    np.testing.assert_array_equal(dm.ks_get_cols_numpy(["sparse"]), full[:, [7]])


def test_matrix_hand_out_with_columns_the_frame_converts(nullable):
    # Null booleans and split columns go through the frame's conversion, beside the
    # columns read from buffers, into the same result.
    whole = nullable().df_dict["T0"]
    frame = pl.concat([whole.head(70_000), whole.tail(50_000)], rechunk=False)
    dm = Tabulon(frame)
    dm.set_by_col("bnull", pl.Series([True, None, False] * (frame.height // 3) + [True] * (frame.height % 3)))
    frame = dm.df_dict["T0"]
    assert frame["f32"].n_chunks() == 2
    dm.set_mask(np.arange(frame.height) % 3 != 1, "m")
    cols = ["plain", "bnull", "f32", "i64", "bnull"]
    full = _float32_reference(frame, cols)
    for mask_name in (None, "m"):
        ref = full if mask_name is None else full[dm.masker.idx_DICT[mask_name]]
        np.testing.assert_array_equal(dm.ks_get_cols_numpy(cols, mask_name=mask_name, n_jobs=4), ref)
        np.testing.assert_array_equal(dm.get_cols_numpy(cols, mask_name=mask_name), ref)


def test_failed_matrix_hand_out_releases_its_result(nullable):
    from kestrova import _kernels
    dm = nullable()
    dm.set_by_col("text", np.array(["a"] * dm.df_dict["T0"].height, dtype=object))
    before = dm.df_dict["T0"]
    cols = ["f32", "f64", "i64", "plain", "text", "u8", "i16", "sparse"]
    nbytes = before.height * len(cols) * 4
    assert nbytes >= 1 << 22  # large enough for a recycled block
    for call in (lambda: dm.ks_get_cols_numpy(cols, n_jobs=2), lambda: dm.get_cols_numpy(cols)):
        _kernels._clear_result_cache()
        try:
            call()
        except ValueError as e:
            assert "could not convert" in str(e)
        else:
            pytest.fail("a text column was converted")
        # once the error is gone (its traceback holds the call's locals), the block of the
        # failed result is back in the cache: nothing else holds it
        gc.collect()
        assert _kernels._result_cache_bytes() >= nbytes
        assert dm.df_dict["T0"] is before
    _kernels._clear_result_cache()


def test_matrix_kernels_read_validity_bitmaps():
    from kestrova import _kernels
    rng = np.random.default_rng(3)
    n = 100_003
    src = [rng.standard_normal(n + 9).astype(np.float32), rng.integers(-50, 50, n).astype(np.int64)]
    offsets = [9, 0]
    bits = [np.packbits(rng.random(n + 9) < 0.7, bitorder="little"),
            np.packbits(rng.random(n + 16) < 0.1, bitorder="little")]
    views = [src[0][9:], src[1]]
    valid = [(bits[0], 9), None]
    present = [np.unpackbits(bits[0], bitorder="little")[9:9 + n].astype(bool), np.ones(n, dtype=bool)]
    full = np.column_stack([np.where(p, v.astype(np.float32), np.nan) for p, v in zip(present, views)])
    rows = np.sort(rng.choice(n, 60_000, replace=False)).astype(np.uint32)
    for idx in (None, rows, rows.astype(np.int64)):
        want = full if idx is None else full[idx]
        out = _kernels._result_matrix(len(want), 3, False)
        out[:, 1] = 5.0
        _kernels._columns_to_row_matrix(out, [2, 0], views[::-1], idx, valid[::-1])
        np.testing.assert_array_equal(out[:, [0, 2]], want)
        assert (out[:, 1] == 5).all()
        out = np.asfortranarray(np.full((len(want), 2), 5.0, dtype=np.float32))
        _kernels._columns_to_cols(out, [0, 1], views, idx, valid)
        np.testing.assert_array_equal(out, want)
        out = _kernels._result_matrix(len(want), 2, False)
        _kernels._columns_to_row_matrix(out, [0, 1], views, idx, valid)
        np.testing.assert_array_equal(out, want)
    out = np.zeros((n, 1), dtype=np.float32)
    f_out = np.zeros((n, 1), dtype=np.float32, order="F")
    bad = [
        (TypeError, (bits[0], 9)),
        (TypeError, [bits[0]]),
        (TypeError, [(bits[0].astype(np.int8), 9)]),
        (ValueError, [None, None]),
        (IndexError, [(bits[0], 17)]),
        (IndexError, [(bits[0], -1)]),
        (IndexError, [(bits[0], 2 ** 62)]),
        (TypeError, [(bits[0], 9.0)]),
        (IndexError, [(bits[0][:-1], 9)]),
    ]
    for err, v in bad:
        for call in (lambda: _kernels._columns_to_row_matrix(out, [0], views[:1], None, v),
                     lambda: _kernels._columns_to_cols(f_out, [0], views[:1], None, v)):
            with pytest.raises(err, match="valid"):
                call()
    assert not out.any() and not f_out.any()


def test_matrix_builders_refuse_unknown_names(numeric):
    with pytest.raises(KeyError):
        numeric.get_cols_numpy(["c00"], mask_name="nope")
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        numeric.ks_get_cols_numpy(["nope"])


# ---------------------------------------------------------------- model predictions

class Model:
    def __init__(self, k):
        self.k = k
        self.shapes = []

    def predict(self, X):
        self.shapes.append(X.shape)
        return X[:, 0] * self.k


def test_model_list_predict_concatenates_in_mask_name_order():
    n = 24
    dm = Tabulon(pl.DataFrame({"a": np.arange(n, dtype=np.float64), "b": np.ones(n)}))
    dm.set_mask_ALL(k=12)
    dm.set_mask(np.ones(n), "other")
    m1, m2 = Model(1), Model(-2)
    y1, y2 = dm.model_list_predict([m1, m2], cols=["a"])
    order = [0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9]
    expected = np.concatenate([np.arange(2 * i, 2 * i + 2) for i in order]).astype(np.float32)
    np.testing.assert_array_equal(y1, expected)
    np.testing.assert_array_equal(y2, -2 * expected)
    assert m1.shapes == [(2, 1)] * 12
    assert dm.model_list_predict([], cols=["a"]) == []
    with pytest.raises(ValueError):
        dm.model_list_predict([m1], mask_prefix="zzz")


# ---------------------------------------------------------------- feature batch driver

def test_fe_go_builds_marks_and_times(fake_dm, capsys):
    dm = fake_dm
    dm.fe_go(["add(i, f)", "y = mul(add(i, f), f)"])
    out = capsys.readouterr().out
    assert FakeEvalon.calls == ["add(i, f)", "y = mul(add(i, f), f)"]
    assert out.startswith("[+] total = 2\n")
    lines = out.splitlines()[1:]
    assert re.fullmatch(r"\[0001\] add\(i, f\) {81}time = \d+\.\d\d", lines[0])
    assert lines[1].startswith("[0002] y = mul(add(i, f), f)" + " " * 69 + "time = ")
    assert dm.namer.name_exist == {"add(i, f)": True, "y = mul(add(i, f), f)": True}
    assert list(dm.time_dict) == ["add(i, f)", "y = mul(add(i, f), f)"]
    assert len(dm.time_list) == 2
    assert "y" in dm.df_dict["T0"].columns
    assert dm.get_cur_fe() == ["add(i, f)", "y = mul(add(i, f), f)"]

    dm.fe_go(["add(i, f)"])
    assert capsys.readouterr().out == "[+] total = 0\n"
    assert len(FakeEvalon.calls) == 2 and len(dm.time_list) == 2
    assert dm.namer.fe_list_last[-1]["name"] == "y = mul(add(i, f), f)"

    dm.fe_go(["y = mul(add(i, f), f)"], again=True, verbose=False)
    assert capsys.readouterr().out == ""
    assert FakeEvalon.calls[-1] == "y = mul(add(i, f), f)" and len(FakeEvalon.calls) == 3
    assert len(dm.time_list) == 3 and len(dm.time_dict) == 2


def test_fe_go_verbose_levels_and_long_names(fake_dm, capsys):
    fake_dm.fe_go(["add(i, f)"], verbose=True)
    assert capsys.readouterr().out == "[+] total = 1\n"
    long = "add(i, " + "f" * 100 + ")"
    fake_dm.fe_go([long], verbose=2)
    out = capsys.readouterr().out
    assert re.fullmatch(r"\[\+\] total = 1\n\[0001\] " + re.escape(long) + r"time = \d+\.\d\d\n", out)


def test_fe_go_failure_in_the_middle(fake_dm, capsys):
    dm = fake_dm
    batch = ["add(i, f)", "dif(i, f)", "boom(i)", "mul(i, f)", "div(i, f)"]
    with pytest.raises(RuntimeError, match="boom"):
        dm.fe_go(batch)
    assert [dm.namer.name_exist[b] for b in batch] == [True, True, False, False, False]
    assert list(dm.time_dict) == batch[:2] and len(dm.time_list) == 2
    assert dm.get_cur_fe() == batch
    assert len(dm.namer.fe_list_all) == 5
    assert capsys.readouterr().out.endswith("[0003] " + "boom(i)".ljust(90))
    dm.fe_go(batch[3:], verbose=False)
    assert FakeEvalon.calls[-2:] == batch[3:]


def test_fe_go_passes_keep_name(fake_dm):
    seen = []
    fake_dm.Evalon = type("E", (), {"fe_generator": staticmethod(
        lambda dm, fe, keep_name: seen.append(keep_name))})
    fake_dm.fe_go(["add(i, f)"], keep_name=True, verbose=0)
    assert seen == [True] and fake_dm.namer.name_exist["add(i, f)"] is True


def test_definition_helpers(dm):
    dm.set_by_col("dt", np.array(["2024-01-01"] * 6, dtype="datetime64[ns]"))
    dm.set_by_col("b", np.ones(6, dtype=bool))
    assert dm.name_list_2_cols(["f", "add(f, i)", "dt = to_datetime(i)"]) == ["f", "add(f, i)", "dt"]
    assert dm.get_name_list_sel(["i", "f", "s", "dt = to_datetime(i)", "b"]) == ["i", "f"]
    assert dm.get_name_list_sel([" i = x(s) ", "i"]) == ["i", "i"]
    with pytest.raises(KeyError):
        dm.get_name_list_sel(["z = roll(mean, i, f, mask=m)"])
    assert dm.cols_is_number(["s", "f", "b", "i"]) == ["f", "i"]


# ---------------------------------------------------------------- removal and summary

def test_drop_lines_and_marks(fake_dm, capsys):
    dm = fake_dm
    dm.fe_go(["dt = add(i, f)", "mul(i, f)"], verbose=0)
    dm.drop(["dt = add(i, f)", "nothing", "s", "mul(i, f)"])
    assert capsys.readouterr().out.splitlines() == [
        "[-][0001] T0.dt = add(i, f)",
        "[-][0003][origin] T0.s",
        "[-][0004] T0.mul(i, f)",
    ]
    assert dm.df_dict["T0"].columns == ["i", "f"]
    assert dm.namer.name_exist == {"dt = add(i, f)": False, "mul(i, f)": False}
    dm.drop("f", verbose=False)
    assert dm.df_dict["T0"].columns == ["i"]
    assert capsys.readouterr().out == ""

    dm.fe_go(["mul(i, f)"], verbose=0)
    dm.set_by_col("x", np.zeros(3), df_name="T1")
    dm.drop("mul(i, f)", df_name="T1")
    assert "mul(i, f)" in dm.df_dict["T0"].columns
    assert capsys.readouterr().out.splitlines()[-1] == "[-][0001] T1.mul(i, f)"
    assert dm.namer.name_exist["mul(i, f)"] is False
    with pytest.raises(KeyError):
        dm.drop(["i"], df_name="nope")


def test_drop_all_clears_marks_of_aliased_definitions(fake_dm, capsys):
    dm = fake_dm
    dm.fe_go(["a = add(i, f)", "mul(i, f)"], verbose=0)
    dm.drop_all(verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "[-][0001][origin] T0.i", "[-][0002][origin] T0.f", "[-][0003][origin] T0.s",
        "[-][0004][origin] T0.a", "[-][0005] T0.mul(i, f)"]
    assert dm.df_dict["T0"].width == 0
    assert dm.namer.name_exist == {"a = add(i, f)": False, "mul(i, f)": False}
    dm.set_by_col("i", np.arange(6.0))
    dm.set_by_col("f", np.arange(6.0))
    dm.fe_go(["a = add(i, f)"], verbose=0)
    assert "a" in dm.df_dict["T0"].columns


def test_show_all_info(fake_dm, capsys):
    dm = fake_dm
    dm.show_all_info()
    out = capsys.readouterr().out
    assert "[+] time_mean = nan\n" in out
    dm.time_dict.update({"d%02d" % k: float(k) for k in range(40)})
    dm.time_list.extend([1.0, 2.0])
    dm.show_all_info()
    out = capsys.readouterr().out
    assert out.startswith("[+] time_dict = \n")
    listed = re.findall(r"^(d\d\d) ", out, flags=re.M)
    assert listed == ["d%02d" % k for k in range(39, 9, -1)]
    assert "[+] time_mean = 1.50\n" in out
    assert "[+] shape = \n{'T0': (6, 3)}\n" in out
    assert "[+] dtypes_vc = \n" in out


# ---------------------------------------------------------------- z-scored matrices (driver side)

class ZEvalon:
    """Fills with 0 and z-scores over the whole column, as the real families do, and
    books a scaler entry for the temporary column like the fitted z-score."""
    fail_on = None

    @staticmethod
    def fe_generator(dm, fe, keep_name=False):
        src = fe["args"][0]
        x = dm.get_col_numpy(src).astype(np.float64)
        if fe["op"] == "fillna_v":
            if ZEvalon.fail_on is not None and ZEvalon.fail_on in src:
                raise RuntimeError("fill failed")
            x = np.where(np.isnan(x), 0.0, x)
        else:
            dm.scaler.scale_DICT["T0.__TEMP__fillna"] = (x.mean(), x.std())
            if ZEvalon.fail_on == "zscore":
                raise RuntimeError("zscore failed")
            x = (x - x.mean()) / x.std() if x.std() > 0 else np.full_like(x, np.nan)
        dm.set_by_col(fe["name_new"], x)


def test_cszscore_driver_side(capsys):
    rng = np.random.default_rng(3)
    a = rng.normal(size=50)
    a[::7] = np.nan
    dm = Tabulon(pl.DataFrame({"a": a, "b": rng.normal(size=50), "k": np.zeros(50)}))
    dm.Evalon = ZEvalon
    ZEvalon.fail_on = None
    out = dm.get_cols_numpy_cszscore(["di"], ["a", "b", "k"], cs=False, verbose=2)
    assert capsys.readouterr().out == "a\nb\nk\n"
    filled = np.where(np.isnan(a), 0.0, a)
    np.testing.assert_allclose(out[:, 0], (filled - filled.mean()) / filled.std(), rtol=1e-5)
    assert out.flags.f_contiguous and out.dtype == np.float32
    assert (out[:, 2] == 0).all()
    assert "__TEMP__cszscore" not in dm.df_dict["T0"].columns
    assert "T0.__TEMP__fillna" not in dm.scaler.scale_DICT
    assert dm.namer.name_exist["__TEMP__fillna = fillna_v(k, 0)"] is True
    assert dm.namer.name_exist["__TEMP__cszscore = zscore_v(__TEMP__fillna, mean, std)"] is False

    dm.set_mask(np.arange(50) < 10, "m")
    sub = dm.get_cols_numpy_cszscore(["di"], ["b"], cs=False, mask_name="m")
    assert sub.shape == (10, 1)

    ZEvalon.fail_on = "zscore"
    with pytest.raises(RuntimeError, match="zscore failed"):
        dm.get_cols_numpy_cszscore(["di"], ["a"], cs=False)
    assert "T0.__TEMP__fillna" not in dm.scaler.scale_DICT
    with pytest.raises(KeyError):
        dm.get_cols_numpy_cszscore(["di"], ["a"], mask_name="nope")


def test_cszscore_definitions(fake_dm):
    seen = []
    dm = fake_dm

    class Record:
        @staticmethod
        def fe_generator(dm, fe, keep_name=False):
            seen.append(fe["name"])
            dm.set_by_col(fe["name_new"] or fe["name"], np.zeros(len(dm)))

    dm.Evalon = Record
    dm.set_mask(np.ones(6), "train")
    dm.get_cols_numpy_cszscore(["di", "ii"], ["f"], mask_name="train")
    dm.get_cols_numpy_cszscore(["di"], ["f"])
    assert seen == [
        "__TEMP__fillna = fillna_v(f, 0)", "x(di,ii)",
        "__TEMP__cszscore = agg(zscore, x(di,ii), __TEMP__fillna, mask=train)",
        "__TEMP__fillna = fillna_v(f, 0)",
        "__TEMP__cszscore = agg(zscore, di, __TEMP__fillna)",
    ]


@pytest.fixture
def panel():
    rng = np.random.default_rng(21)
    n = 400
    x = rng.normal(size=n) * 3 + 1
    x[rng.random(n) < 0.15] = np.nan
    dm = Tabulon(pl.DataFrame({
        "di": rng.integers(0, 6, n), "ii": rng.integers(0, 3, n),
        "n1": x, "n2": rng.normal(size=n), "const": np.full(n, 2.0),
    }))
    dm.set_mask(rng.random(n) < 0.6, "train")
    return dm


def _group_zscore(values, keys, rows):
    """pandas reference: fill with 0, z-score within groups over ``rows`` (sample std,
    0 where the std is 0), returned on those rows."""
    df = pd.DataFrame({"k": keys[rows], "v": np.nan_to_num(values[rows], nan=0.0).astype(np.float32)})
    g = df.groupby("k")["v"]
    std = g.transform("std")
    z = (df["v"] - g.transform("mean")) / std
    return np.where(std == 0, 0.0, z.fillna(0.0).to_numpy())


@pytest.mark.parametrize("mask_name", [None, "train"])
def test_cszscore_against_pandas(panel, mask_name):
    dm = panel
    frame = dm.df_dict["T0"].to_pandas()
    rows = np.arange(len(dm)) if mask_name is None else dm.masker.idx_DICT[mask_name]
    out = dm.get_cols_numpy_cszscore(["di", "ii"], ["n1", "n2", "const"], mask_name=mask_name)
    keys = frame["di"].to_numpy() * 10 + frame["ii"].to_numpy()
    for j, col in enumerate(["n1", "n2", "const"]):
        np.testing.assert_allclose(out[:, j], _group_zscore(frame[col].to_numpy(), keys, rows),
                                   rtol=1e-4, atol=1e-5, err_msg=col)
    assert "x(di,ii)" in dm.df_dict["T0"].columns and "T0.x<di__ii>" in dm.df_dict
    assert "__TEMP__cszscore" not in dm.df_dict["T0"].columns
    assert not np.isnan(out).any()

    flat = dm.get_cols_numpy_cszscore(["di"], ["n1"], mask_name=mask_name, cs=False)
    filled = np.nan_to_num(frame["n1"].to_numpy(), nan=0.0).astype(np.float32)
    mean, std = np.nanmean(filled[rows]), np.nanstd(filled[rows])
    np.testing.assert_allclose(flat[:, 0], (filled[rows] - mean) / std, rtol=1e-4, atol=1e-5)
    assert not [k for k in dm.scaler.scale_DICT if k.startswith("T0.__TEMP__fillna")]


def test_fe_go_end_to_end(panel, capsys):
    dm = panel
    dm.fe_go(["add(n1, n2)", "s = zscore_v(n2, mean, std)"], verbose=False)
    frame = dm.df_dict["T0"]
    ref = (frame["n1"].to_numpy() + frame["n2"].to_numpy()).astype(np.float32)
    np.testing.assert_allclose(frame["add(n1, n2)"].to_numpy(), ref, rtol=1e-6)
    assert frame["s"].dtype == pl.Float32
    dm.drop(["s = zscore_v(n2, mean, std)"], verbose=False)
    assert "s" not in dm.df_dict["T0"].columns
    dm.fe_go(["s = zscore_v(n2, mean, std)"], verbose=False)
    assert "s" in dm.df_dict["T0"].columns
    with pytest.raises(AssertionError, match="is not valid"):
        dm.fe_go(["nosuchop(n1)"], verbose=False)
    assert dm.namer.name_exist["nosuchop(n1)"] is False


# ---------------------------------------------------------------- hashing, is_same, group tables

def test_hash_round_trip_and_new_values(monkeypatch):
    dm = Tabulon(pl.DataFrame({"c1": ["u", "v", "u", None], "c2": [10, 20, 10, 30]}))
    dm.hash(["c1", "c2"])
    codes = tabulon_module.ks_hash
    assert dm.df_dict["T0"]["c1"].to_list() == [codes("u"), codes("v"), codes("u"), None]
    assert dm.df_dict["T0"]["c2"].to_list() == [codes(10), codes(20), codes(10), codes(30)]
    assert dm.df_dict["T0"].columns == ["c1", "c2"]
    first = dm.df_dict["T0"]["c1"].to_list()
    dm.hash(["c1"], rehash=True)
    assert dm.df_dict["T0"]["c1"].to_list() == ["u", "v", "u", None]

    calls = []
    monkeypatch.setattr(tabulon_module, "ks_hash", lambda v: calls.append(v) or codes(v))
    dm.hash(["c1"])
    assert dm.df_dict["T0"]["c1"].to_list() == first and calls == []

    dm.set_by_col("c2", np.array([20, 40, 40, 10]))
    dm.hash(["c2"])
    assert calls == [40]
    assert dm.df_dict["T0"]["c2"].to_list() == [codes(20), codes(40), codes(40), codes(10)]
    dm.hash(["c2"], rehash=True)
    assert dm.df_dict["T0"]["c2"].to_list() == [20, 40, 40, 10]

    dm.hash(["c2"])
    dm.hash(["c2"])  # codes hashed again are new values: they get codes, none is lost
    assert dm.df_dict["T0"]["c2"].null_count() == 0
    dm.hash(["c2"], rehash=True)
    assert dm.df_dict["T0"]["c2"].to_list() == [codes(20), codes(40), codes(40), codes(10)]

    dm.set_by_col("c3", np.arange(4))
    before = dm.df_dict["T0"]
    with pytest.raises(KeyError):
        dm.hash(["c3"], rehash=True)
    assert dm.df_dict["T0"] is before


@pytest.mark.parametrize("x1, x2, same", [
    ([1, None], [1, None], True),
    ([1, None], [1, 2], False),
    ([1.0, 2.0], [1, 2], True),
    ([1.0, float("nan")], [1.0, float("nan")], True),
    ([1.0, float("nan")], [1.0, 2.0], False),
    ([1, 2], [2, 1], False),
])
def test_is_same(x1, x2, same):
    dm = Tabulon(pl.DataFrame({"a": x1, "b": x2}, strict=False), dtype="keep")
    assert dm.is_same("a", "b") is same
    assert dm.is_same("a", "a") is True


def test_set_df_gp_id():
    dm = Tabulon(pl.DataFrame({"di": [2, 1, 2, 3, 1], "ii": [5, 6, 5, 7, 8]}))
    dm.set_by_col("x(di,ii)", np.array([40, 30, 40, 10, 20]))
    dm.set_by_df(pl.DataFrame({"ii": [9, 9, 9], "v": [1.0, 2.0, 3.0]}), df_name="T0.ii")
    with pytest.raises(pl.exceptions.ShapeError):
        dm.set_df_gp_id(["ii"])
    assert dm.df_dict["T0.ii"].height == 3
    del dm.df_dict["T0.ii"]
    dm.set_by_df(pl.DataFrame({"ii": [8, 7, 6, 5], "v": [1.0, 2.0, 3.0, 4.0]}), df_name="T0.ii")
    out = dm.set_df_gp_id(["ii"])
    assert out is dm.df_dict["T0.ii"] and out.columns == ["ii", "v"]

    key = "x(di,ii)"
    dm.set_by_df(pl.DataFrame({key: [10, 20, 30, 40], "m": [0.1, 0.2, 0.3, 0.4]}),
                 df_name="T0.x<di__ii>")
    table = dm.set_df_gp_id(["di", "ii"])
    assert table.columns == ["di", "ii", key, "m"]
    assert table["di"].to_list() == [3, 1, 1, 2]
    ordered = dm.set_df_gp_id(["di", "ii"], sort=True)
    assert ordered["di"].to_list() == [1, 1, 2, 3] and ordered["ii"].to_list() == [6, 8, 5, 7]
    assert dm.df_dict["T0.x<di__ii>"]["di"].to_list() == [3, 1, 1, 2]
    with pytest.raises(KeyError):
        dm.set_df_gp_id(["di"])


# ---------------------------------------------------------------- progress bar

def test_progress_bar_falls_back_to_text_outside_a_notebook():
    from tqdm.std import tqdm as text_tqdm
    bar = tabulon_module._progress(range(3), desc="x")
    assert type(bar) is text_tqdm
    assert list(bar) == [0, 1, 2]


# ---------------------------------------------------------------- nothing stale, nothing lost

@pytest.fixture
def small():
    rng = np.random.default_rng(4)
    n = 60
    return Tabulon(pl.DataFrame({"di": rng.integers(0, 4, n), "n1": rng.normal(size=n),
                                 "n2": rng.normal(size=n)}))


def test_alias_reused_for_another_definition_rebuilds_the_first(small):
    dm = small
    frame = dm.df_dict["T0"].to_pandas()
    by_di = frame.groupby("di")["n1"]
    mean, top = by_di.transform("mean").to_numpy(), by_di.transform("max").to_numpy()
    for definition, want in (("m1 = agg(mean, di, n1)", mean), ("m1 = agg(max, di, n1)", top),
                             ("m1 = agg(mean, di, n1)", mean)):
        dm.fe_go([definition], verbose=0)
        np.testing.assert_allclose(dm.get_col_numpy("m1"), want, rtol=1e-6, err_msg=definition)
    assert dm.namer.name_exist == {"m1 = agg(mean, di, n1)": True, "m1 = agg(max, di, n1)": False}
    # writing over an input on purpose (keep_name) leaves the marks alone
    dm.fe_go(["neg(n2)"], verbose=0)
    dm.fe_go(["abs(neg(n2))"], keep_name=True, verbose=0)
    assert dm.namer.name_exist["neg(n2)"] is True


@pytest.mark.parametrize("definition, column", [
    ("add(n1, n2)", "add(n1,n2)"),
    ("s = add(n1, n2)", "s"),
])
def test_blank_free_keys_drop_the_column(small, definition, column):
    dm = Tabulon(small.df_dict["T0"], keep_space=False)
    dm.fe_go([definition], verbose=0)
    assert column in dm.df_dict["T0"].columns and dm.exist(definition)
    dm.drop([definition], verbose=False)
    assert column not in dm.df_dict["T0"].columns
    dm.fe_go([definition], verbose=0)
    assert column in dm.df_dict["T0"].columns


def test_frame_emptied_by_drop_all_takes_the_next_height(small):
    small.drop_all()
    small.set_by_col("z", np.arange(7.0))
    assert small.shape() == {"T0": (7, 1)}
    small.set_by_col("y", np.arange(7))
    with pytest.raises(pl.exceptions.ShapeError):
        small.set_by_col("w", np.arange(3.0))
    assert small.shape() == {"T0": (7, 2)}


def test_hash_of_nan_keeps_one_entry_and_keeps_working():
    dm = Tabulon(pl.DataFrame({"f": [1.0, float("nan"), 2.0, None, float("nan")]}), dtype="keep")
    codes = tabulon_module.ks_hash
    dm.hash(["f"])
    first = dm.df_dict["T0"]["f"].to_list()
    assert first == [codes(1.0), codes(float("nan")), codes(2.0), None, codes(float("nan"))]
    for _ in range(2):
        dm.hash(["f"], rehash=True)
        back = dm.df_dict["T0"]["f"]
        assert back.is_nan().to_list() == [False, True, False, None, True]
        dm.hash(["f"])
        assert dm.df_dict["T0"]["f"].to_list() == first
    assert sum(k != k for k in dm.hasher.k2v_DICT["T0.f"]) == 1
    dm.hash(["f"])  # codes of codes: the table holds floats, NaN and now ints
    dm.hash(["f"], rehash=True)
    assert dm.df_dict["T0"]["f"].to_list() == first


@pytest.mark.parametrize("make", [
    lambda dm: dm.set_by_col("a", pd.Series([1, None, 3], dtype="Int64")),
    lambda dm: dm.set_by_df(pd.DataFrame({"a": pd.array([1, None, 3], dtype="Int64")})),
])
def test_nullable_column_with_na_names_the_column(make):
    dm = Tabulon()
    with pytest.raises(ValueError, match=r"column 'a' \(Int64\).*NA") as info:
        make(dm)
    assert isinstance(info.value.__cause__, ValueError)
    assert dm.df_dict["T0"].width == 0


def test_n_jobs_minus_one_means_every_core(small):
    ref = small.get_cols_numpy(["n1", "di"])
    np.testing.assert_array_equal(small.ks_get_cols_numpy(["n1", "di"], n_jobs=-1), ref)
    small.set_by_cols(["a", "b"], np.ones((60, 2)), n_jobs=-1)
    small.set_by_cols(["c"], np.ones((60, 1)), n_jobs=0)
    assert small.df_dict["T0"].columns[-3:] == ["a", "b", "c"]


# definition, exception type, what the message must say beside the definition
FE_GO_ERRORS = [
    ("add(n1)", IndexError, r"add takes 2 arguments \(x0, x1\), 1 given"),
    ("sum3(n1, n2)", IndexError, "sum3 takes 3 arguments .*, 2 given"),
    ("neg()", IndexError, r"neg takes 1 argument \(x\), 0 given"),
    ("zscore_agg(n1)", IndexError, "zscore_agg takes 2 or more arguments .*, 1 given"),
    ("substr(n1, 1)", ValueError, "substr takes 3 arguments .*, 2 given"),
    ("merge(T0, di, di)", ValueError, "merge takes 4 arguments .*, 3 given"),
    ("zscore_v(n1)", ValueError, "zscore_v takes 3 or more arguments .*, 1 given"),
    ("add(n1, zz)", KeyError, "'zz' is no column"),
    ("neg(zz)", KeyError, "'zz' is no column of the frame 'T0'"),
    ("fillna_v(n1)", TypeError, r"fillna_v takes 2 arguments \(x, v\), 1 given"),
    ("agg(mean, di, n1, mask=nope)", KeyError, "unknown mask 'nope'"),
    ("nosuchop(n1)", AssertionError, r"\[nosuchop\] is not valid!"),
    ("add(n1, n2", ValueError, "malformed feature definition"),
]


@pytest.mark.parametrize("definition, error, reason", FE_GO_ERRORS, ids=[d for d, _, _ in FE_GO_ERRORS])
def test_fe_go_errors_name_the_definition(small, definition, error, reason):
    before = small.df_dict["T0"].columns
    with pytest.raises(error) as info:
        small.fe_go(["add(n1, n2)", definition], verbose=0)
    message = str(info.value)
    assert definition in message and re.search(reason, message), message
    # the definitions before it stay built; the failing one stores nothing
    assert small.df_dict["T0"].columns[:len(before)] == before
    assert definition not in small.df_dict["T0"].columns


def test_fe_go_error_keeps_type_and_chains_the_original(fake_dm):
    with pytest.raises(RuntimeError, match=r"^boom\(i\): boom$") as info:
        fake_dm.fe_go(["boom(i)"], verbose=0)
    assert type(info.value.__cause__) is RuntimeError and str(info.value.__cause__) == "boom"
    with pytest.raises(TypeError, match=r"a list of definition texts.*\['add\(i, f\)'\]"):
        fake_dm.fe_go("add(i, f)", verbose=0)
    assert list(fake_dm.namer.name_dict_all) == ["boom(i)"] and FakeEvalon.calls == ["boom(i)"]


def _numbers_frame(width=6, rows=50):
    rng = np.random.default_rng(3)
    data = {"n%d" % i: rng.standard_normal(rows).astype(np.float32) for i in range(1, width + 1)}
    data["n2"][::7] = np.nan
    return pl.DataFrame(data)


@pytest.mark.parametrize("batch", [
    # later definitions read columns stored earlier in the same batch, by both roads
    ["a = add(n1, n2)", "mul(a, n3)", "zscore_v(a, 0, 1)", "b = dif(a, n1)", "mean_m(a, b, n4)"],
    # one alias stored twice: the later value, at the first place
    ["x = add(n1, n2)", "y = mul(n1, n3)", "x = mul(n1, n2)", "add(x, y)"],
    # an input column written over (keep_name) between new columns
    ["c = add(n1, n2)", "abs(n3)", "neg(c)"],
], ids=["reads", "alias-twice", "mixed"])
@pytest.mark.parametrize("numba_all", [False, True], ids=["plain", "twin"])
def test_fe_go_batch_on_a_wide_frame_stores_as_one_by_one(monkeypatch, batch, numba_all):
    """New columns of a batch join the frame together: every definition sees the columns
    stored before it, and the frame ends with the columns, order and values that storing
    each column at once gives (a container whose frames are a plain dict)."""
    from kestrova.util.const import CONST

    monkeypatch.setattr(CONST, "NUMBA_ALL", numba_all)
    held, direct = Tabulon(_numbers_frame()), Tabulon(_numbers_frame())
    direct.df_dict = dict(direct.df_dict)
    for dm in (held, direct):
        dm.fe_go(batch, verbose=0)
        dm.fe_go(["abs(n3)"], keep_name=True, verbose=0)
    got, want = held.df_dict["T0"], direct.df_dict["T0"]
    assert got.columns == want.columns
    assert got.equals(want, null_equal=True)
    assert not held.df_dict.pending


def test_fe_go_failure_keeps_the_columns_built_before_it():
    """A definition that fails after others of its batch were built: their columns are in
    the frame (nothing left waiting), the failing one is not, and the frame is whole."""
    dm = Tabulon(_numbers_frame())
    with pytest.raises(KeyError, match="nope"):
        dm.fe_go(["add(n1, n2)", "k = mul(n1, n3)", "add(n1, nope)", "neg(n1)"], verbose=0)
    frame = dm.df_dict["T0"]
    assert frame.columns[-2:] == ["add(n1, n2)", "k"]
    assert "neg(n1)" not in frame.columns and not dm.df_dict.pending
    assert dm.namer.name_exist["add(n1, n2)"] and not dm.namer.name_exist["add(n1, nope)"]
    np.testing.assert_array_equal(frame["k"].to_numpy(), (frame["n1"] * frame["n3"]).to_numpy())


def test_fe_go_batch_replaces_a_column_added_behind_the_name_index():
    """A column the frame gained without going through the setter of one column (here
    ``set_by_cols``), stored again by a batch: the new values take its place, as storing
    at once does, and the batch's later definitions read the new values."""
    held, direct = Tabulon(_numbers_frame()), Tabulon(_numbers_frame())
    direct.df_dict = dict(direct.df_dict)
    for dm in (held, direct):
        dm.fe_go(["neg(n1)"], verbose=0)  # the name index exists from here on
        dm.set_by_cols(["z", "w"], np.ones((50, 2), dtype=np.float32), n_jobs=1)
        dm.fe_go(["z = add(n1, n2)", "v = mul(z, n1)"], verbose=0)
    got, want = held.df_dict["T0"], direct.df_dict["T0"]
    assert got.columns == want.columns and got.columns[-4:] == ["neg(n1)", "z", "w", "v"]
    assert got.equals(want, null_equal=True)


_RELEASE_SCRIPT = r"""
import gc, json, os, sys
import numpy as np, polars as pl
import kestrova as ks

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

n = 2_000_000
rng = np.random.default_rng(0)
df = pl.DataFrame({"g": rng.integers(0, 2000, n).astype(np.int32), "t": np.arange(n, dtype=np.int32),
                   "r": rng.standard_normal(n).astype(np.float32)})
warm = ks.Tabulon(df)  # the kernels' threads and the libraries' first allocations
warm.fe_go(["roll(mean, g, r, t, 2)", "add(r, r)"], verbose=0)
del warm
gc.collect()
base = rss()
dm = ks.Tabulon(df)
dm.fe_go(["roll(mean, g, r, t, %d)" % k for k in range(2, 42)] + ["add(r, r)", "agg(mean, g, r)"], verbose=0)
built = rss()
del dm
__CLEAN__
print(json.dumps([base, built, rss()]))
"""


@pytest.mark.parametrize("clean", ["gc.collect()", "pass"])
def test_the_last_container_gives_its_memory_back(clean):
    # 40 rolling columns of 2M rows: about 320 MB of results, which the kernels' pools
    # (recycled result blocks, rolling scratch, the allocator's heaps) would otherwise
    # keep once the container is gone. With the container's last reference dropped the
    # memory goes back at once, without waiting for the garbage collector.
    import json
    import subprocess
    import sys

    script = _RELEASE_SCRIPT.replace("__CLEAN__", clean)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    base, built, after = json.loads(out.stdout.strip().splitlines()[-1])
    grown = built - base
    assert grown > 250 << 20, (base, built)
    assert after - base < 0.3 * grown, "kept %d MiB of %d MiB" % ((after - base) >> 20, grown >> 20)
