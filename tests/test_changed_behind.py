"""Columns changed behind the container's back: a frame put in ``df_dict`` by hand, or a
stored polars frame changed in place. No cached grouping or time order is ever served
for columns it was not built from: every roll, agg, gp and merge_roll built again
equals a fresh container's over the changed frame."""
import numpy as np
import pandas as pd
import polars as pl
import pytest

from kestrova.core.Tabulon import Tabulon
from kestrova.core.op._column_source import ColumnSource

N_ITEMS, N_DATES = 7, 9
N = N_ITEMS * N_DATES

DEFS = [
    "roll(mean, k, v, d, 3)",
    "roll(sum, tk, v, d, 4)",
    "agg(mean, k, v)",
    "agg(rank, tk, v)",
    "gp(mean, k, v)",
    "gp(max, tk, v)",
    "agg(sum, ck, v)",
    "gp(sum, ck, v)",
    "merge_roll(mean, T1, k, k, d, d, v, 3)",
]


def panel(seed=0):
    """Item-major panel: an int32 key, the same items as text and as categories, a date
    and a value with NaN."""
    rng = np.random.default_rng(seed)
    item = np.repeat(np.arange(N_ITEMS, dtype=np.int32), N_DATES)
    v = rng.standard_normal(N)
    v[rng.random(N) < 0.2] = np.nan
    return pl.DataFrame({
        "k": item,
        "tk": pl.Series(["it%02d" % i for i in item]),
        "ck": pl.Series(["it%02d" % i for i in item], dtype=pl.Categorical),
        "d": pl.Series(np.tile(np.arange(N_DATES), N_ITEMS).astype(np.int32)).cast(pl.Date),
        "v": v,
    })


def changed(s):
    """Other values of the column: the rows of the first items traded with the last's."""
    return s.reverse()


def by_assignment(dm, col):
    frame = dm.df_dict["T0"]
    dm.df_dict["T0"] = frame.with_columns(changed(frame.get_column(col)))


def by_replace_column(dm, col):
    frame = dm.df_dict["T0"]
    frame.replace_column(frame.get_column_index(col), changed(frame.get_column(col)))


def by_drop_and_insert(dm, col):
    frame = dm.df_dict["T0"]
    pos = frame.get_column_index(col)
    frame.insert_column(pos, changed(frame.drop_in_place(col)))


def by_scatter(dm, col):
    # the column taken out is the frame's only owner of it: scatter writes in place
    # unless another holder shares its buffers
    frame = dm.df_dict["T0"]
    pos = frame.get_column_index(col)
    s = frame.drop_in_place(col)
    rows = np.arange(N_DATES)  # the first item's rows take the last item's, in reverse
    s.scatter(rows, s.gather(N - 1 - rows))
    frame.insert_column(pos, s)


def results(dm):
    """Every frame's columns that the definitions made, by frame."""
    out = {}
    for name, frame in dm.df_dict.items():
        if name != "T1":
            out[name] = {c: frame.get_column(c) for c in frame.columns if "(" in c}
    return out


def assert_same(got, want):
    assert got.keys() == want.keys()
    for name in want:
        assert got[name].keys() == want[name].keys(), name
        for col, s in want[name].items():
            np.testing.assert_allclose(got[name][col].to_numpy(), s.to_numpy(), rtol=1e-5, equal_nan=True,
                                       err_msg="%s of %s" % (col, name))


def container(frame):
    dm = Tabulon(frame)
    dm.set_by_df(panel(1), df_name="T1")
    return dm


@pytest.mark.parametrize("change", [by_assignment, by_replace_column, by_drop_and_insert, by_scatter])
@pytest.mark.parametrize("col", ["k", "tk", "ck", "d", "v"])
def test_a_change_behind_the_back_is_never_served_stale(change, col):
    dm = container(panel())
    dm.fe_go(DEFS, verbose=0)
    change(dm, col)
    frame = dm.df_dict["T0"].select("k", "tk", "ck", "d", "v").clone()
    assert not frame.equals(panel()), "the change must change the frame"
    dm.fe_go(DEFS, verbose=0, again=True)
    fresh = container(frame)
    fresh.fe_go(DEFS, verbose=0)
    assert_same(results(dm), results(fresh))


def test_the_same_values_in_new_buffers_keep_the_caches():
    dm = container(panel())
    dm.fe_go(DEFS, verbose=0)
    caches = dict(dm.idxer.idx_all_DICT)
    # a copy of the frame: every column in buffers of its own, the values as they were
    dm.df_dict["T0"] = pl.DataFrame([pl.Series(s.name, s.to_list(), s.dtype) for s in dm.df_dict["T0"]])
    dm.fe_go(DEFS, verbose=0, again=True)
    assert all(dm.idxer.idx_all_DICT.get(name) is entry for name, entry in caches.items())
    fresh = container(panel())
    fresh.fe_go(DEFS, verbose=0)
    assert_same(results(dm), results(fresh))


@pytest.mark.parametrize("rows", ["item_major", "shuffled"])
def test_a_text_key_groups_as_its_values_do(rows):
    # text keys with nulls: their groups, in ascending order with the null group last,
    # against the frame library's own grouping and against the integer key of the same items
    rng = np.random.default_rng(3)
    frame = panel(4)
    text = frame["tk"].to_numpy().astype(object)
    text[frame["k"].to_numpy() == 2] = None
    frame = frame.with_columns(pl.Series("tk", text, pl.String),
                               pl.Series("kn", np.where(text == None, 99, frame["k"].to_numpy())))  # noqa: E711
    if rows == "shuffled":
        frame = frame[rng.permutation(N)]
    frame = frame.with_columns(pl.when(pl.col("v").is_nan()).then(None).otherwise(pl.col("v")).alias("v"))
    dm = Tabulon(frame)
    dm.fe_go(["agg(mean, tk, v)", "roll(sum, tk, v, d, 3)", "roll(sum, kn, v, d, 3)", "gp(mean, tk, v)"], verbose=0)
    want = frame.select(pl.col("v").mean().over("tk").cast(pl.Float32))["v"].to_numpy()
    np.testing.assert_allclose(dm.get_col_numpy("agg(mean, tk, v)"), want, rtol=1e-5, equal_nan=True)
    np.testing.assert_array_equal(dm.get_col_numpy("roll(sum, tk, v, d, 3)"), dm.get_col_numpy("roll(sum, kn, v, d, 3)"))
    table = dm.df_dict["T0.tk"]
    ref = frame.group_by("tk").agg(pl.col("v").mean()).sort("tk", nulls_last=True)
    assert table["tk"].to_list() == ref["tk"].to_list()
    np.testing.assert_allclose(table["gp(mean, tk, v)"].to_numpy(), ref["v"].to_numpy(), rtol=1e-5)


def test_a_categorical_column_is_not_taken_for_another_of_its_length():
    # a categorical exports a copy of its codes: a later copy may land where a freed
    # one lay, so the address alone says nothing unless the first copy is kept
    a = pl.Series(["x", "y"] * 50, dtype=pl.Categorical)
    b = pl.Series(["y", "x"] * 50, dtype=pl.Categorical)
    source = ColumnSource(a, lambda s: tuple(s.to_physical().to_list()))
    assert source.holds(a.clone()) and not source.holds(b)


def test_a_frame_put_by_hand_is_stored_as_the_setters_store():
    # every definition built from a column the new frame changed or lacks is built again
    # by a plain fe_go, as a fresh container builds it; one built from columns it kept is not
    dm = container(panel())
    dm.fe_go(DEFS + ["add(v, 1)"], verbose=0)
    frame = dm.df_dict["T0"]
    dm.df_dict["T0"] = frame.with_columns(changed(frame.get_column("k")), changed(frame.get_column("d")))
    assert not dm.namer.name_exist.get("roll(mean, k, v, d, 3)") and dm.namer.name_exist.get("add(v, 1)")
    dm.fe_go(DEFS, verbose=0)
    fresh = container(dm.df_dict["T0"].select("k", "tk", "ck", "d", "v").clone())
    fresh.fe_go(DEFS, verbose=0)
    assert_same({"T0": {c: s for c, s in results(dm)["T0"].items() if c in DEFS}}, {"T0": results(fresh)["T0"]})


@pytest.mark.parametrize("wrap", [np.asarray, pd.Series], ids=["numpy", "pandas"])
def test_an_array_written_to_after_it_was_stored_changes_nothing_stored(wrap):
    # the frame library builds a Series on the caller's memory where it can: the container
    # keeps a copy of its own, so the caches it knows by their buffers stay right
    frame = panel()
    key = wrap(frame["k"].to_numpy().copy())
    dm = Tabulon(frame.drop("k"))
    dm.set_by_col("k", key)
    dm.fe_go(["agg(mean, k, v)", "roll(mean, k, v, d, 3)"], verbose=0)
    if isinstance(key, pd.Series):
        key.iloc[:N_DATES] = N_ITEMS - 1
    else:
        key[:N_DATES] = N_ITEMS - 1
    assert dm.get_col_numpy("k")[0] == 0
    dm.fe_go(["agg(mean, k, v)", "roll(mean, k, v, d, 3)"], verbose=0, again=True)
    fresh = Tabulon(panel())
    fresh.fe_go(["agg(mean, k, v)", "roll(mean, k, v, d, 3)"], verbose=0)
    assert_same(results(dm), results(fresh))
