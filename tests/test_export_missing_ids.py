"""Rows whose id is missing in the dense export: they fill the missing id's own place,
as pandas' reindex places them, for every id type, in memory and on disk."""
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
