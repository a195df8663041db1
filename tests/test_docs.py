"""What a reader is told: the generated reference page and the claims it makes, the
docstrings of every public name, and the model wrapper without its extra."""
import ast
import importlib
import inspect
import operator
import os
import pkgutil
import re
import sys

import numpy as np
import polars as pl
import pytest

import kestrova
from kestrova.core.Tabulon import Tabulon
from kestrova.core.op import _stats
from kestrova.core.op.pairix import Pairix, _THREE_LETTER

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _tool(name):
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.pop(0)


def test_reference_page_is_current_and_linked():
    gen = _tool("gen_reference")
    assert gen.main(["--check"]) == 0, "docs/reference.md is stale: run `make reference`"
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert "(docs/reference.md)" in f.read()


def test_reference_covers_every_family_operator_and_statistic():
    text = _tool("gen_reference").render()
    from kestrova.core.op import OP_1, OP_3, OP_m, Cohortix
    from kestrova.core.op.op_1_numba_old import OP_1_numba
    from kestrova.core.op.op_other import OP_other

    for cls in (OP_1, OP_1_numba, Pairix, OP_3, OP_m, OP_other):
        missing = [n for n in cls.op_list if "| `%s` |" % n not in text]
        assert missing == [], (cls.__name__, missing)
    for name in Cohortix.op_list:
        assert "`%s(" % name in text, name
    statistics = text.split("\n## Statistics\n")[1].split("\n## ")[0]
    for s in _stats.STATISTICS:
        row = next(line for line in statistics.splitlines() if line.startswith("| `%s` |" % s.name))
        assert "| %s |" % s.dtype in row, row
    # the generator's docstring fault: the code o is the operand a wherever it stands
    assert "| `ndo` | `a, b` | min(a, b) / a," in text
    assert "| `xdo` | `a, b` | max(a, b) / a," in text


def test_fe_go_help_names_the_families_the_statistics_and_the_reference():
    doc = inspect.getdoc(Tabulon.fe_go)
    assert "docs/reference.md" in doc
    for family in ("OP_1", "Pairix", "OP_3", "OP_m", "OP_other", "Cohortix"):
        assert family in doc, family
    missing = [s.name for s in _stats.STATISTICS if not re.search(r"\b%s\b" % s.name, doc)]
    assert missing == []


def test_the_ddofs_and_the_beta_the_reference_states():
    rng = np.random.default_rng(7)
    n = 24
    x, y = rng.normal(size=n), rng.normal(size=n)
    x[5] = np.nan
    g = np.repeat(np.arange(2, dtype=np.int32), n // 2)
    dm = Tabulon(pl.DataFrame({"g": g, "t": np.tile(np.arange(n // 2, dtype=np.int32), 2), "x": x, "y": y}),
                 dtype="float64")
    dm.fe_go(["zv = zscore_v(x, mean, std)", "za = agg(zscore, g, x)", "b = roll(beta, g, x, y, t, 100)"],
             verbose=0)
    np.testing.assert_allclose(dm.get_col_numpy("zv"), (x - np.nanmean(x)) / np.nanstd(x, ddof=0), rtol=1e-5)
    first = slice(0, n // 2)
    xs, ys = x[first], y[first]
    np.testing.assert_allclose(dm.get_col_numpy("za")[first], (xs - np.nanmean(xs)) / np.nanstd(xs, ddof=1),
                               rtol=1e-5)
    ok = ~np.isnan(xs)
    slope = np.cov(xs[ok], ys[ok])[0, 1] / np.var(xs[ok], ddof=1)  # y regressed on x, the first column
    np.testing.assert_allclose(dm.get_col_numpy("b")[n // 2 - 1], slope, rtol=1e-5)
    fill = np.nan_to_num(x)
    cs = dm.get_cols_numpy_cszscore(["g"], ["x"])[:, 0]
    for part in (first, slice(n // 2, n)):
        np.testing.assert_allclose(cs[part], (fill[part] - fill[part].mean()) / fill[part].std(ddof=1), rtol=1e-5)
    whole = dm.get_cols_numpy_cszscore(["g"], ["x"], cs=False)[:, 0]
    np.testing.assert_allclose(whole, (fill - fill.mean()) / fill.std(ddof=0), rtol=1e-5)


_BINARY = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv,
           ast.Pow: operator.pow}


def _formula_value(text, a, b):
    """The value of a docstring formula such as "min(a, b) / |a - b|", read as a tree of
    numbers, a and b, the four operations, powers, min, max and absolute values."""
    while "|" in text:
        text = re.sub(r"\|([^|]*)\|", r"abs(\1)", text)
    calls = {"min": np.minimum, "max": np.maximum, "abs": np.abs}

    def value(node):
        if isinstance(node, ast.BinOp):
            return _BINARY[type(node.op)](value(node.left), value(node.right))
        if isinstance(node, ast.Name):
            return {"a": a, "b": b}[node.id]
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Call):
            return calls[node.func.id](*[value(arg) for arg in node.args])
        raise AssertionError("unexpected %s in %r" % (type(node).__name__, text))

    return value(ast.parse(text, mode="eval").body)


def test_three_letter_docstrings_state_what_the_code_computes():
    a = np.array([2.0, 3.0, 0.5, 7.0])
    b = np.array([4.0, 1.0, 0.25, 7.5])
    wrong = []
    for name in _THREE_LETTER:
        formula = re.split(r", (?:computed|in numpy)", getattr(Pairix, name).__doc__)[0]
        if not np.allclose(_formula_value(formula, a, b), getattr(Pairix, name)(a, b)):
            wrong.append((name, formula))
    assert wrong == []


def _public_modules():
    names = ["kestrova"]
    for info in pkgutil.walk_packages(kestrova.__path__, "kestrova."):
        if not any(part.startswith("_") for part in info.name.split(".")[1:]):
            names.append(info.name)
    return names


def test_every_public_name_has_a_docstring():
    pytest.importorskip("torch", reason="kestrova.util.dist imports torch")
    missing = []
    for module_name in _public_modules():
        module = importlib.import_module(module_name)
        if not inspect.getdoc(module):
            missing.append(module_name)
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
                continue
            if not (inspect.isfunction(obj) or inspect.isclass(obj)):
                continue
            if not inspect.getdoc(obj):
                missing.append("%s.%s" % (module_name, name))
            if not inspect.isclass(obj):
                continue
            for member_name, member in vars(obj).items():
                if member_name.startswith("_"):
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                elif isinstance(member, property):
                    member = member.fget
                if inspect.isfunction(member) and not (member.__doc__ or "").strip():
                    missing.append("%s.%s.%s" % (module_name, name, member_name))
    assert missing == []


def test_model_wrapper_without_lightgbm_names_the_extra(monkeypatch):
    from kestrova.model import LGBModel

    monkeypatch.setitem(sys.modules, "lightgbm", None)
    with pytest.raises(ImportError, match=re.escape('pip install "kestrova[lgb]"')):
        LGBModel().train({"X_train": np.zeros((4, 1)), "y_train": np.zeros(4)})


def test_distributed_helpers_without_torch_name_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.delitem(sys.modules, "kestrova.util.dist", raising=False)
    with pytest.raises(ModuleNotFoundError, match=re.escape('pip install "kestrova[dist]"')) as info:
        importlib.import_module("kestrova.util.dist")
    assert info.value.name == "torch"


def test_the_reference_is_installed_with_the_package():
    # what the docstrings point to must be there for a user of the wheel, who has no docs/
    import importlib.resources

    installed = importlib.resources.files("kestrova").joinpath("reference.md")
    assert installed.is_file()
    assert installed.read_text(encoding="utf-8").startswith("# ")
