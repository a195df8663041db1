"""Rows whose id is missing in the dense export: they fill the missing id's own place,
as pandas' reindex places them, for every id type, in memory and on disk."""
import re

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova as ks
from kestrova.util import npy

_IDS = {
    "float": pl.Series("a", [1.0, None, 2.0, 1.0, float("nan"), 2.0]),  # null and NaN: one missing id
    "text": pl.Series("a", ["x", None, "y", "x", None, "y"]),
    "int": pl.Series("a", [1, None, 2, 1, None, 2]),
    "date": pl.Series("a", [1, None, 2, 1, None, 2]).cast(pl.Date),
    "datetime": pl.Series("a", [1, None, 2, 1, None, 2]).cast(pl.Datetime("ns")),
}


def _container(ids):
    return ks.Tabulon(pl.DataFrame({"a": ids, "b": [1, 1, 1, 2, 2, 2], "v": np.arange(6.0)}))


def _reindexed(ids, id_list):
    """What pandas' reindex gives for the grid of the id lists (missing ids as NaN)."""
    df = pl.DataFrame({"a": ids, "b": [1, 1, 1, 2, 2, 2], "v": np.arange(6.0)}).to_pandas()
    df["a"] = df["a"].astype(object).where(df["a"].notna(), np.nan)
    grid = pd.MultiIndex.from_product([[np.nan if pd.isna(x) else x for x in id_list[0]], id_list[1]])
    return df.set_index(["a", "b"])["v"].reindex(grid).to_numpy().reshape(len(id_list[0]), len(id_list[1]))


@pytest.mark.parametrize("kind", list(_IDS))
def test_missing_id_rows_fill_their_place(kind, tmp_path):
    ids = _IDS[kind]
    dm = _container(ids)
    a_data, _, id_list = npy.to_mdnpy({"dm": dm}, ["a", "b"], ["v"], [])
    assert pd.isna(id_list[0][-1]) and len(id_list[0]) == 3
    np.testing.assert_array_equal(a_data[..., 0], [[0, 3], [2, 5], [1, 4]])
    np.testing.assert_array_equal(a_data[..., 0], _reindexed(ids, id_list))
    # batch by batch on disk, one batch holding the missing id alone
    npy.to_mdnpy_and_dump({"dm": dm}, ["a", "b"], ["v"], [], path=tmp_path, batch_size=2)
    np.testing.assert_array_equal(np.load(tmp_path / "data.npy")[..., 0], a_data[..., 0])
    # an id list repeating the missing id fills each of its places; one without it leaves the rows out
    rep = [id_list[0][-1], id_list[0][0], id_list[0][-1]]
    a_rep, _, _ = npy.to_mdnpy({"dm": dm}, ["a", "b"], ["v"], [], id_list=[rep, [1, 2]])
    np.testing.assert_array_equal(a_rep[..., 0], [[1, 4], [0, 3], [1, 4]])
    a_no, _, _ = npy.to_mdnpy({"dm": dm}, ["a", "b"], ["v"], [], id_list=[id_list[0][:2], [1, 2]])
    np.testing.assert_array_equal(a_no[..., 0], [[0, 3], [2, 5]])


def test_missing_ids_held_twice_are_refused():
    dm = ks.Tabulon(pl.DataFrame({"a": [1.0, None, float("nan")], "b": [1, 1, 1], "v": [1.0, 2.0, 3.0]}))
    with pytest.raises(ValueError, match="more than once"):
        npy.to_mdnpy({"dm": dm}, ["a", "b"], ["v"], [])


_NS = pl.Datetime("ns")
# time ids as stored, each with and without a null: ids that differ below a microsecond,
# whole seconds in ns, the coarser units and dates
_TIME_IDS = {
    "ns below a microsecond": pl.Series("a", [1_500, 2_500, 999, 1_500, 2_500, 999]).cast(_NS),
    "ns whole seconds": pl.Series("a", [10**9, 3 * 10**9, -(10**9)] * 2).cast(_NS),
    "us": pl.Series("a", [1, 2, 10**12] * 2).cast(pl.Datetime("us")),
    "ms": pl.Series("a", [7, -3, 2] * 2).cast(pl.Datetime("ms")),
    "date": pl.Series("a", [19000, 1, -5] * 2).cast(pl.Date),
    "ns in a time zone": pl.Series("a", [1_500, 2_500, 999] * 2).cast(pl.Datetime("ns", "Europe/Paris")),
    "ns durations": pl.Series("a", [1_500, 2_500, 999] * 2).cast(pl.Duration("ns")),
}


def _pandas_grid(ids, id_list):
    """pandas' reindex of the table over the grid of the id lists, missing ids as NaN."""
    df = pl.DataFrame({"a": ids, "b": [1, 1, 1, 2, 2, 2], "v": np.arange(6.0)}).to_pandas()
    df["a"] = df["a"].astype(object).where(df["a"].notna(), np.nan)
    a_ids = [np.nan if pd.isna(x) else x for x in pd.Series(id_list[0]).tolist()]
    grid = pd.MultiIndex.from_product([a_ids, id_list[1]])
    return df.set_index(["a", "b"])["v"].reindex(grid).to_numpy().reshape(len(id_list[0]), len(id_list[1]))


@pytest.mark.parametrize("with_null", [False, True])
@pytest.mark.parametrize("kind", list(_TIME_IDS))
def test_time_ids_place_as_pandas_reindex_does(kind, with_null, tmp_path):
    ids = _TIME_IDS[kind]
    if with_null:
        ids = ids.scatter([1, 4], None)
    dm = _container(ids)
    a_data, _, id_list = npy.to_mdnpy({"dm": dm}, ["a", "b"], ["v"], [])
    want = _pandas_grid(ids, id_list)
    assert not np.isnan(want).any()  # every row has its own cell
    np.testing.assert_array_equal(a_data[..., 0], want)
    for batch_size in (1, 2):
        npy.to_mdnpy_and_dump({"dm": dm}, ["a", "b"], ["v"], [], path=tmp_path, batch_size=batch_size)
        np.testing.assert_array_equal(np.load(tmp_path / "data.npy")[..., 0], want)
    # an id list of the caller's (numpy's times), one id finer than every stored id
    held = pd.Series([x for x in id_list[0] if not pd.isna(x)])
    mine = [pd.concat([held, held[:1] + pd.Timedelta(1, "ns")]).to_numpy()]
    a_mine, _, _ = npy.to_mdnpy({"dm": dm}, ["a", "b"], ["v"], [], id_list=mine + [[2, 1]])
    np.testing.assert_array_equal(a_mine[..., 0], _pandas_grid(ids, mine + [[2, 1]]))



@pytest.mark.parametrize("call", ["to_mdnpy", "to_mdnpy_and_dump"])
@pytest.mark.parametrize("arg", ["cols_id", "cols_data", "cols_mask"])
def test_one_text_in_place_of_a_list_of_names_is_refused_before_anything_is_stored(tmp_path, call, arg):
    dm = _container(_IDS["int"])
    dm.set_mask(np.arange(6) % 2 == 0, "m")
    cols = {"cols_id": ["a", "b"], "cols_data": ["v"], "cols_mask": ["m"]}
    cols[arg] = cols[arg][0]
    kwargs = {"path": tmp_path} if call == "to_mdnpy_and_dump" else {}
    with pytest.raises(TypeError, match=re.escape("%s takes a list of names for %s, not one text: write %s=[%r]"
                                                  % (call, arg, arg, cols[arg]))):
        getattr(npy, call)({"dm": dm}, cols["cols_id"], cols["cols_data"], cols["cols_mask"], **kwargs)
    assert dm.get_cols_polars().columns == ["a", "b", "v"]
    assert list(tmp_path.iterdir()) == []
