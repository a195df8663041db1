import pytest

from kestrova.core.er import Hasher, Idxer, Masker, Namer, Scaler


def rec(name, op, args, name_new=None, df_name="T0"):
    return {"name": name, "name_new": name_new, "df_name": df_name, "op": op, "args": args}


def records(texts, namer=None, **kw):
    namer = namer or Namer(**kw)
    out = []
    namer.dict_2_fe(namer.name_list_2_dict(texts), out)
    return out


@pytest.mark.parametrize("text, expected", [
    ("add(n1, n2)", rec("add(n1, n2)", "add", ["n1", "n2"])),
    ("dt = to_datetime(date)", rec("dt = to_datetime(date)", "to_datetime", ["date"], name_new="dt")),
    ("zscore_v(n1, 0, 1)", rec("zscore_v(n1, 0, 1)", "zscore_v", ["n1", 0, 1])),
    ("zscore_v(n1, mean, -2.5e-1, mask=train)",
     rec("zscore_v(n1, mean, -2.5e-1, mask=train)", "zscore_v", ["n1", "mean", -0.25, "mask=train"])),
    ("div(n1, .5)", rec("div(n1, .5)", "div", ["n1", 0.5])),
    ("power_v(n1, 3.)", rec("power_v(n1, 3.)", "power_v", ["n1", 3.0])),
    ("add(n1, +7)", rec("add(n1, +7)", "add", ["n1", 7])),
    ("agg(mean, c1, n1, mask = train)", rec("agg(mean, c1, n1, mask = train)", "agg", ["mean", "c1", "n1", "mask = train"])),
    ("gp(mean, c1, n1, df_name=G1)", rec("gp(mean, c1, n1, df_name=G1)", "gp", ["mean", "c1", "n1", "df_name=G1"])),
    ("merge(T0.c1, c1, c1, g)", rec("merge(T0.c1, c1, c1, g)", "merge", ["T0.c1", "c1", "c1", "g"])),
    ("f()", rec("f()", "f", [])),
    ("  add( n1 ,n2 )  ", rec("  add( n1 ,n2 )  ", "add", ["n1", "n2"])),
    ("add(1e3, 12abc)", rec("add(1e3, 12abc)", "add", [1000.0, "12abc"])),
])
def test_records_of_plain_definitions(text, expected):
    out = records([text])
    assert out == [expected]
    # literal types are exact: 1 is an int, 1.0 a float, never a bool or numpy scalar
    assert [type(a) for a in out[0]["args"]] == [type(a) for a in expected["args"]]


def test_nested_records_come_first_once_with_exact_text():
    text = "merge(T0.x<di__ ii>, x(di, ii), x(di, ii), gp(mean, x(di,  ii), n1))"
    out = records([text, "x(di, ii)", "a = add(x(di, ii), 2)"])
    assert [fe["name"] for fe in out] == [
        "x(di, ii)", "x(di,  ii)", "gp(mean, x(di,  ii), n1)", text, "a = add(x(di, ii), 2)"]
    assert out[0] == rec("x(di, ii)", "x", ["di", "ii"])
    assert out[1] == rec("x(di,  ii)", "x", ["di", "ii"])
    assert out[2]["args"] == ["mean", "x(di,  ii)", "n1"]
    assert out[3]["args"] == ["T0.x<di__ ii>", "x(di, ii)", "x(di, ii)", "gp(mean, x(di,  ii), n1)"]


def test_deep_nesting_orders_innermost_first():
    out = records(["f(g(h(a), b), h(a))"])
    assert [fe["name"] for fe in out] == ["h(a)", "g(h(a), b)", "f(g(h(a), b), h(a))"]


def test_built_marks_leave_out_definitions_and_what_they_hide():
    namer = Namer()
    namer.name_exist.update({"add(n1, n2)": True, "x(di, ii)": True, "g(x(c, d))": True, "y(c)": False})
    texts = ["add(n1, n2)", "gp(mean, x(di, ii), n1)", "f(g(x(c, d)), y(c))", "n1"]
    out = records(texts, namer)
    # a built nested definition hides the definitions inside it; a False mark builds
    assert [fe["name"] for fe in out] == ["gp(mean, x(di, ii), n1)", "y(c)", "f(g(x(c, d)), y(c))"]
    namer.name_exist.update({fe["name"]: True for fe in out})
    assert records(texts, namer) == []


def test_dict_entries_and_plain_names():
    namer = Namer()
    d = namer.name_list_2_dict(["n1", "dt = to_datetime(date)", "gp(mean, x(di, ii), n1)", "add(n1, n2)",
                                "add(n1, n2)"])
    # plain column names and nested definitions get no entry of their own
    assert list(d) == ["dt = to_datetime(date)", "gp(mean, x(di, ii), n1)", "add(n1, n2)"]
    assert d["dt = to_datetime(date)"]["name_new"] == "dt"
    assert d["add(n1, n2)"]["name_new"] is None
    assert namer.name_exist == {} and namer.fe_list_all == [] and namer.name_dict_all == {}


def test_records_own_their_args():
    namer = Namer()
    d = namer.name_list_2_dict(["agg(mean, c1, n1, mask=train)"])
    first = records(["agg(mean, c1, n1, mask=train)"], namer)
    first[0]["args"].pop()
    out = []
    namer.dict_2_fe(d, out)
    assert out[0]["args"] == ["mean", "c1", "n1", "mask=train"]


def test_keep_space_false_removes_blanks():
    out = records(["a = gp(mean, x(di, ii), n 1)"], keep_space=False)
    assert out == [rec("x(di,ii)", "x", ["di", "ii"]),
                   rec("a=gp(mean,x(di,ii),n1)", "gp", ["mean", "x(di,ii)", "n1"], name_new="a")]


@pytest.mark.parametrize("text", [
    "add(n1, n2", "add(n1, n2))", "add n1, n2)", "(n1, n2)", "  (x)", "add(n1, , n2)", "add(n1, n2,)",
    "add(, n2)", "f(g(a), )", "f(g(), ())", "= add(n1, n2)", "a = (n1)", "add(n1)(n2)", "add(n1) x",
    "f(g(a)) )", "f(a b(c))", "f(a(b)c)", "my op(a)",
])
def test_malformed_definitions_raise_naming_the_text(text):
    namer = Namer()
    with pytest.raises(ValueError) as info:
        namer.name_list_2_dict(["add(n1, n2)", text])
    assert repr(text) in str(info.value)


def test_registries_share_their_dictionaries():
    idxer, masker, scaler, hasher = Idxer(), Masker(), Scaler(), Hasher()
    a, b = idxer.get_DICT()
    a["T0.c1"] = 1
    assert idxer.get_DICT()[0] is a and idxer.get_DICT()[1] is b and a == {"T0.c1": 1}
    m, i = masker.get_DICT()
    assert m is masker.mask_DICT and i is masker.idx_DICT
    scaler.get_DICT()["T0.n1"] = {"mean": 0.0, "std": 1.0}
    assert scaler.scale_DICT.pop("T0.n1") == {"mean": 0.0, "std": 1.0} and scaler.get_DICT() == {}
    assert hasher.k2v_DICT == {} and hasher.v2k_DICT == {}


def test_keep_space_false_marks_answer_to_the_text_as_written():
    import numpy as np
    import pandas as pd

    from kestrova.core.Tabulon import Tabulon

    rng = np.random.default_rng(3)
    df = pd.DataFrame({"k": rng.integers(0, 3, 40), "a": rng.normal(size=40), "b": rng.normal(size=40) * 10 + 5})
    # Group z-scores rebuild one temporary definition per column by clearing its mark
    # with the text as written: each column must get its own values, not the first's.
    expected = Tabulon(df).get_cols_numpy_cszscore(["k"], ["a", "b"])
    dm = Tabulon(df, keep_space=False)
    np.testing.assert_array_equal(dm.get_cols_numpy_cszscore(["k"], ["a", "b"]), expected)

    dm.fe_go(["s = add(a, b)"], verbose=False)
    assert dm.namer.name_exist["s=add(a,b)"] is True and dm.namer.name_exist.get("s = add(a, b)") is True
    dm.set_by_col("a", np.zeros(40))
    dm.fe_go(["s = add(a, b)"], verbose=False, again=True)
    np.testing.assert_allclose(dm.get_col_numpy("s"), df["b"].to_numpy(np.float32), rtol=1e-6)
