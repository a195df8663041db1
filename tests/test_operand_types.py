"""Columns no operator reads are refused naming the definition and the column (never a
panic of the frame library); frames with repeated names or nested columns load or are
refused naming the column; NaN and infinities of the operators come without numpy's
warnings."""
import inspect
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova as ks
from kestrova.core.op.pairix import Pairix
from kestrova.core.op.op_3 import OP_3
from kestrova.core.op.op_m import OP_m


class _Thing:
    pass


_ODD = {
    "o": pl.Series("o", [_Thing() for _ in range(6)], dtype=pl.Object),
    "i128": pl.Series("i128", [1, 2, 3, 4, 5, 6], dtype=pl.Int128),
    "lst": pl.Series("lst", [[1], [2], [3], [4], [5], [6]]),
}
_DEFINITIONS = ["roll(mean, g, {c}, t, 2)", "roll(mean, {c}, v, t, 2)", "roll(mean, g, v, {c}, 2)", "agg(mean, {c}, v)",
                "gp(mean, g, {c})", "x({c})", "x(g, {c})", "add({c}, v)", "abs({c})", "mean3({c}, v, v)",
                "mean_m({c}, v)", "zscore_v({c}, mean, std)", "numba_abs({c})", "merge_roll(mean, g, t, t, {c}, 2, 0, 0)"]


# objects are read as numbers where they hold numbers: they are refused as keys and times
_OBJECT_REFUSED = {"roll(mean, {c}, v, t, 2)", "roll(mean, g, v, {c}, 2)", "agg(mean, {c}, v)", "x({c})", "x(g, {c})",
                   "merge_roll(mean, {c}, t, t, v, 2, 0, 0)", "merge(T0, g, {c}, v)"}


@pytest.mark.parametrize("column, template", [
    (c, t) for c in _ODD for t in _DEFINITIONS + sorted(_OBJECT_REFUSED - set(_DEFINITIONS))
    if c != "o" or t in _OBJECT_REFUSED])
def test_unreadable_columns_are_refused_naming_definition_and_column(column, template):
    frame = pl.DataFrame({"g": [1, 1, 1, 2, 2, 2], "v": np.arange(6.0), "t": [1, 2, 3, 1, 2, 3]})
    dm = ks.Tabulon(frame.with_columns(_ODD[column]))
    definition = template.format(c=column)
    with pytest.raises(TypeError) as e:
        dm.fe_go([definition], verbose=0)
    assert str(e.value).startswith(definition + ": ") and repr(column) in str(e.value)
    assert str(dm.df_dict["T0"][column].dtype) in str(e.value)


def test_repeated_column_names_are_refused_naming_them():
    df = pd.DataFrame([[1, 2.0, 3, 4]], columns=["a", "b", "a", "c"])
    with pytest.raises(ValueError, match="'a' more than once"):
        ks.Tabulon(df)
    dm = ks.Tabulon(pd.DataFrame({"z": [1]}))
    with pytest.raises(ValueError, match="'a' more than once"):
        dm.set_by_df(df)
    assert dm.df_dict["T0"].columns == ["z"]  # nothing stored


def test_nested_columns_are_stored_as_they_are():
    frame = pl.DataFrame({"a": [1, 2], "l": [[1], [2]], "f": [[1.5], [2.5]], "s": [{"x": 1}, {"x": 2}]})
    dm = ks.Tabulon(frame)
    stored = dm.df_dict["T0"]
    assert stored.schema["a"] == pl.Int32
    for c in ("l", "f", "s"):
        assert stored.schema[c] == frame.schema[c] and stored[c].to_list() == frame[c].to_list()


def _call(cls, op, args):
    n = len(inspect.signature(getattr(cls, op)).parameters)
    return getattr(cls, op)(*args[:n] if n <= len(args) else (*args, 0.5))


@pytest.mark.parametrize("cls, n_args", [(Pairix, 2), (OP_3, 3)])
def test_operators_give_nan_and_inf_without_numpy_warnings(cls, n_args):
    x = np.array([0, np.inf, -np.inf, np.nan, 1, -1, 0, 3e38], dtype=np.float32)
    y = np.array([0, np.inf, np.inf, 1, 0, 0, -0.0, 3e38], dtype=np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for op in cls.op_list:
            _call(cls, op, [x, y, -y][:n_args])
        for op in OP_m.op_list:
            getattr(OP_m, op)(np.c_[x, y, -y])


def test_no_numpy_warning_reaches_fe_go():
    dm = ks.Tabulon(pl.DataFrame({"a": [np.inf, 0.0, 1.0], "b": [np.inf, 0.0, -1.0]}))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dm.fe_go(["dif(a, b)", "div(a, b)", "sum3(a, b, b)", "mean_m(a, b)", "hmean(a, b)"], verbose=0)
    assert np.isnan(dm.get_col_numpy("dif(a, b)")[0])


def test_a_panic_of_the_frame_library_becomes_a_type_error_naming_the_definition(monkeypatch):
    dm = ks.Tabulon(pl.DataFrame({"a": [1.0, 2.0]}))

    def panics(dm, fe, keep_name=False):
        raise pl.exceptions.PanicException("not implemented for dtype Int128")

    monkeypatch.setattr(dm.Evalon, "fe_generator", panics)
    with pytest.raises(TypeError, match=r"^abs\(a\): .*not implemented for dtype Int128") as e:
        dm.fe_go(["abs(a)"], verbose=0)
    assert isinstance(e.value.__cause__, pl.exceptions.PanicException)
    assert not dm.namer.name_exist.get("abs(a)")
