"""What the public calls take at run time, as their annotations promise: masks from any
array-like, collections of column names (never one bare text), iterators of definitions,
and the constructor's own signature."""
import inspect
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova as ks


@pytest.fixture
def dm():
    d = ks.Tabulon(pl.DataFrame({"n1": [1.0, 2, 3, 4], "n2": [0.5, 0.5, 1, 1], "g": [0, 0, 1, 1]}))
    yield d
    del d


@pytest.mark.parametrize("mask", [
    [True, False, True, True],
    (1, 0, 1, 1),
    np.array([[1, 0], [1, 1]], dtype=np.int8),
    pd.Series([True, False, True, True]),
    pd.Series([1.0, 0.0, 1.0, 1.0]),
    pl.Series([True, False, True, True]),
    pl.Series([1, 0, 1, 1], dtype=pl.UInt8),
], ids=["list", "tuple", "2d-int8", "pd-bool", "pd-float", "pl-bool", "pl-uint8"])
def test_set_mask_takes_any_array_like_silently(dm, mask):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dm.set_mask(mask, "m")
    assert dm.masker.mask_DICT["m"].tolist() == [True, False, True, True]
    assert dm.masker.idx_DICT["m"].tolist() == [0, 2, 3]
    assert dm.get_col_numpy("n1", mask_name="m").tolist() == [1.0, 3.0, 4.0]


@pytest.mark.parametrize("mask", [
    [0, 1, 2, 1],
    [0.0, 1.0, np.nan, 1.0],
    np.array([0, 1, -1, 1], dtype=np.int64),
    pl.Series([0.0, 1.0, 0.5, 1.0]),
], ids=["two", "nan", "minus-one", "half"])
def test_a_mask_of_other_values_warns_once_and_is_read_two_ways(dm, mask):
    with pytest.warns(UserWarning) as record:
        dm.set_mask(mask, "m")
    assert len(record) == 1
    message = str(record[0].message)
    assert "rows equal to 1" in message and "not 0 (NaN included)" in message
    assert record[0].filename == __file__
    # mask_name= takes the rows equal to 1, a mask= item every row that is not 0
    assert dm.get_col_numpy("n1", mask_name="m").tolist() == [2.0, 4.0]
    dm.fe_go(["s = agg(sum, g, n1, mask=m)"], verbose=0)
    assert dm.get_col_numpy("s").tolist() == [2.0, 2.0, 7.0, 7.0]


@pytest.mark.parametrize("call", ["get_cols_numpy", "ks_get_cols_numpy", "get_cols_pandas", "get_cols_polars"])
def test_column_readers_refuse_one_text_and_take_an_index(dm, call):
    read = getattr(dm, call)
    with pytest.raises(TypeError, match=r"^%s takes a list of column names, not one text: "
                                        r"write %s\(\['n1'\]\)$" % (call, call)):
        read("n1")
    dm.set_mask(np.array([True, False, True, True]), "m")
    for mask_name in (None, "m"):
        want = read(["n2", "n1"], mask_name=mask_name)
        for cols in (pd.Index(["n2", "n1"]), ("n2", "n1")):
            got = read(cols, mask_name=mask_name)
            if isinstance(got, np.ndarray):
                np.testing.assert_array_equal(got, want)
            elif isinstance(got, pd.DataFrame):
                pd.testing.assert_frame_equal(got, want)
            else:
                assert got.equals(want)


def test_fe_go_takes_an_iterator_even_when_building_again(dm):
    dm.fe_go(iter(["s = add(n1, n2)"]), verbose=0)
    dm.set_by_col("s", np.zeros(4))
    dm.fe_go((t for t in ["s = add(n1, n2)"]), verbose=0, again=True)
    assert dm.get_col_numpy("s").tolist() == [1.5, 2.5, 4.0, 5.0]


def test_the_constructor_shows_its_own_arguments():
    params = inspect.signature(ks.Tabulon).parameters
    assert list(params) == ["df", "verbose", "keep_space", "dtype"]
    assert params["dtype"].default == "float32"
