"""A mask is stored as it is given, but one whose length is not the table's selects no
rows anywhere: every use refuses it, naming the mask and both lengths."""
import numpy as np
import polars as pl
import pytest

import kestrova as ks
from kestrova.util import npy


class _Model:
    def predict(self, X):
        return X[:, 0]


@pytest.fixture
def dm():
    dm = ks.Tabulon(pl.DataFrame({"g": [1, 1, 1, 2, 2, 2], "v": np.arange(6.0), "t": [1, 2, 3, 1, 2, 3]}))
    dm.set_mask(np.array([1, 0, 1]), "m")
    return dm


def _all_rows(dm):
    dm.set_mask(np.ones(6, bool), "all")
    return "all"


_USES = {
    "matrix": lambda dm: dm.get_cols_numpy(["v"], mask_name="m"),
    "matrix by chunks": lambda dm: dm.get_cols_numpy(["v"], mask_name="m", method="pd", is_big=True),
    "parallel matrix": lambda dm: dm.ks_get_cols_numpy(["v"], mask_name="m"),
    "column": lambda dm: dm.get_col_numpy("v", mask_name="m"),
    "frame": lambda dm: dm.get_cols_polars(["v"], mask_name="m"),
    "z-scored matrix": lambda dm: dm.get_cols_numpy_cszscore(["g"], ["v"], mask_name="m"),
    "group statistic": lambda dm: dm.fe_go(["agg(mean, g, v, mask=m)"], verbose=0),
    "fitted z-score": lambda dm: dm.fe_go(["zscore_v(v, mean, std, mask=m)"], verbose=0),
    "export": lambda dm: npy.to_mdnpy({"dm": dm}, ["g", "t"], ["v"], ["m"]),
    "prediction": lambda dm: dm.model_list_predict([_Model()], ["v"], mask_prefix="m"),
    "mask within a mask": lambda dm: dm.get_mask_mask(_all_rows(dm), "m"),
    "mask of a mask": lambda dm: dm.get_mask_mask("m", _all_rows(dm)),
}


@pytest.mark.parametrize("use", list(_USES))
def test_every_use_refuses_a_mask_of_another_length(dm, use):
    assert len(dm.masker.mask_DICT["m"]) == 3  # stored as given
    columns = list(dm.df_dict["T0"].columns)
    with pytest.raises(ValueError, match=r"mask 'm' has 3 entries but .*'T0'.* has 6 rows"):
        _USES[use](dm)
    assert list(dm.df_dict["T0"].columns) == columns  # nothing stored on the way


def test_train_mask_of_another_length_is_refused_when_bins_are_fitted(dm):
    dm.set_mask(np.array([1, 0, 1]), "train")
    with pytest.raises(ValueError, match="bin_v.*mask 'train' has 3 entries"):
        dm.fe_go(["bin_v(v, 3, 0, 1)"], verbose=0)


def test_a_mask_of_the_table_length_still_selects_its_rows(dm):
    dm.set_mask(np.array([1, 0, 1, 0, 0, 1]), "m")
    np.testing.assert_array_equal(dm.get_cols_numpy(["v"], mask_name="m")[:, 0], [0, 2, 5])
    dm.fe_go(["agg(sum, g, v, mask=m)"], verbose=0)
    np.testing.assert_array_equal(dm.get_col_numpy("agg(sum, g, v, mask=m)"), [2, 2, 2, 5, 5, 5])
