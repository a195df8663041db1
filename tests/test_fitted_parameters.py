"""zscore_v and bin_v keep the parameters of their first build when their input or mask is
replaced, and fit anew only under a new key: bin_v for a new output name, zscore_v for a
mask under a new name."""
import numpy as np
import polars as pl

import kestrova as ks


def test_a_rebuild_keeps_the_first_fit_and_a_new_key_fits_anew():
    dm = ks.Tabulon(pl.DataFrame({"n1": [1.0, 2, 3, 4]}))
    dm.set_mask(np.array([1, 1, 0, 0]), "train")
    z, b = "zscore_v(n1, mean, std, mask=train)", "bin_v(n1, 4)"
    dm.fe_go([z, b], verbose=0)
    # fitted on the "train" rows 1 and 2: mean 1.5, std 0.5; bounds 1 and 2
    assert dm.get_col_numpy(z).tolist() == [-1.0, 1.0, 3.0, 5.0]
    assert dm.get_col_numpy(b).tolist() == [0.0, 3.0, 3.0, 3.0]
    dm.set_by_col("n1", np.array([10.0, 20, 30, 40]))
    dm.fe_go([z, b, "z2 = zscore_v(n1, mean, std, mask=train)", "b2 = bin_v(n1, 4)"], verbose=0)
    assert dm.get_col_numpy(z).tolist() == [17.0, 37.0, 57.0, 77.0]
    assert dm.get_col_numpy(b).tolist() == [3.0, 3.0, 3.0, 3.0]
    assert dm.get_col_numpy("z2").tolist() == [17.0, 37.0, 57.0, 77.0]  # an alias keeps the fit
    assert dm.get_col_numpy("b2").tolist() == [0.0, 3.0, 3.0, 3.0]      # a new output name refits
    dm.set_mask(dm.masker.mask_DICT["train"], "train2")
    dm.fe_go(["zscore_v(n1, mean, std, mask=train2)"], verbose=0)
    assert dm.get_col_numpy("zscore_v(n1, mean, std, mask=train2)").tolist() == [-1.0, 1.0, 3.0, 5.0]
