"""What a type checker sees of the package: a user's script checked with mypy (and pyright
where it is installed) against the package's annotations (the README example and the calls
the code takes clean, planted mistakes reported), and the package's own code, which mypy
reads without error."""
import importlib.util
import json
import os
import re
import subprocess
import sys

import pytest

import kestrova

pytest.importorskip("mypy", reason="mypy comes with the test extra")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PLANTED = '''\
import numpy as np
import kestrova as ks

df = ks.util.npy.get_df_id_all([np.arange(20), np.arange(100)], cols_id=["di", "ti"])
df["n1"] = np.random.randn(len(df))
dm = ks.Tabulon(df)
dm.fe_goo(["add(n1, n1)"])
dm.fe_go("add(n1, n1)")
X = dm.get_cols_numpy(["n1"], mask_name=3)
ks.util.npy.load_npy("a.npy", start="0")
'''


# Direct calls of the operator families and helpers, as the benchmarks and the
# docstrings show them: no error may be reported.
FAMILIES = '''\
import numpy as np
import kestrova as ks
from kestrova.api import OP_1, Pairix, OP_m
from kestrova.core.op.Evalon import Evalon
from kestrova.model import LGBModel

a = np.arange(4.0)
r = Pairix.add(a, a) + Pairix.ndo(a, a) + OP_1.log_abs(a) + OP_m.mean_m(np.stack([a, a], 1))
ops: list[str] = Pairix.get_op_list() + Pairix.op_list + OP_1.name_list
dm = ks.Tabulon()
dm.set_by_col("n1", a)
Evalon.fe_generator(dm, {"name": "abs(n1)"})
n: int = ks.set_numba_n_jobs(2)
p = LGBModel.get_params()
ks.util.npy.dump_npy(a, "a.npy")
b = ks.util.npy.load_npy("a.npy", 0, 2)
'''


# Calls the code takes, which the annotations must not refuse.
TAKEN = '''\
import warnings
from typing import Sequence

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import polars as pl

import kestrova as ks

df = pd.DataFrame({"n1": [1.0, 2.0], "n2": [3.0, 4.0]})
dm = ks.Tabulon(df)


def build(names: Sequence[str]) -> None:
    dm.fe_go(names)


build(list(df.columns))
dm.fe_go(t for t in ["add(n1, n2)"])
dm.set_mask([1, 0], "m")
dm.set_mask(pl.Series([True, False]), "m")
dm.set_mask(pd.Series([True, False]), "m")
X = dm.get_cols_numpy(df.columns)
P = dm.get_cols_pandas(pd.Index(["n1"]), mask_name="m")
warnings.simplefilter("ignore", ks.GroupIdCollisionWarning)
'''

# One bare text where a list of names is due: each line is reported.
BARE_TEXTS = '''\
import kestrova as ks

dm = ks.Tabulon()
dm.get_cols_numpy("n1")
dm.ks_get_cols_numpy("n1")
dm.get_cols_pandas("n1")
dm.get_cols_polars("n1")
dm.fe_go("add(n1, n1)")
'''

# Correct calls of the array files and the distributed helpers, checked with --strict:
# no call may read as untyped, no result as Any where a type is known.
STRICT = '''\
from typing import Any

import numpy as np
import numpy.typing as npt
import torch

import kestrova as ks
from kestrova.util import dist, npy


def arrays(path: str, dm: ks.Tabulon) -> npt.NDArray[Any]:
    a = npy.ks_load_npy(path, 0, 2, n_jobs=2, ktimes=1)
    b = npy.load_npy_idx(path, np.arange(2), cols=[0])
    c = npy.ks_load_npy_idx(path, [0, 1], n_jobs=-1)
    d = npy.ks_load_npy_idx_multi([path, path], None, n_jobs=2)
    e = npy.load_npy_idx_multi([path], [np.arange(2)], cols_list=[[0]])
    npy.ks_dump_npy(a, path, shape=(4, 3), n_jobs=2)
    npy.dump_npy(a, path, 0, 2, shape=[4, 3])
    npy.NPYMaster.allocate(path, (4, 3), np.float32)
    shape, fortran, dtype = npy.read_npy_header(path)
    m = npy.NPYMaster(path)
    data, mask, ids = npy.to_mdnpy({"dm": dm}, ["di"], ["n1"], ["m"])
    npy.to_mdnpy_and_dump({"dm": dm}, ["di"], ["n1"], [], path="out", batch_size=10)
    return a + b + c + d + e + m.read(0, 2) + m.read_cols(cols=[0]) + npy.mask_2_idx(a, 0, 1) + data


def ranks(t: torch.Tensor) -> float:
    rank: int = dist.get_rank()
    ports: list[int] = dist.get_free_ports(2, port_range=(8000, 9000))
    total = dist.reduce(t, to_rank=-1)
    parts = dist.gather(t, -1)
    objs = dist.gather_object({"rank": rank}, to_rank=-1)
    dist.master_info("rank %d", rank)
    dist.order_warning("port %d", ports[0])
    dist.barrier()
    host: str = dist.gethost()
    std, mean = dist.dist_stdmean(t, dim=0)
    z: torch.Tensor = dist.dist_zscore(t, dim=0)
    uid: str = dist.get_uuid()
    return float(total.sum()) + len(parts) + len(objs) + dist.dist_ic(t, t) + len(host + uid)
'''

BARE_TEXT_LINES = ["4", "5", "6", "7", "8"]

# Where the code takes only a list: a tuple there is one name (drop) or fails (the key's
# table), so a checker reports it; lists and one text are taken.
TUPLES = '''\
import kestrova as ks

dm = ks.Tabulon()
dm.drop(("n1", "n2"), verbose=False)
dm.set_df_gp_id(("di", "ii"))
dm.drop(["n1", "n2"], verbose=False)
dm.drop("n1")
dm.set_df_gp_id(["di", "ii"], sort=True)
'''
TUPLE_LINES = ["4", "5"]


def _readme_example():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)


def _package_root():
    """The source checkout holding the package, or None for an installed package (an
    editable install hides the sources behind an import hook that checkers do not run)."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kestrova.__file__)))
    return package_root if os.path.exists(os.path.join(package_root, "pyproject.toml")) else None


def _write(tmp_path, scripts):
    paths = []
    for name, text in scripts.items():
        path = tmp_path / name
        path.write_text(text)
        paths.append(str(path))
    return paths


def _run_mypy(tmp_path, args, cwd, env=None):
    out = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *args],
                         capture_output=True, text=True, env=env, cwd=str(cwd))
    return out.returncode, out.stdout + out.stderr


def _mypy(tmp_path, scripts, *options):
    paths = _write(tmp_path, scripts)
    env = dict(os.environ)
    if _package_root():
        env["MYPYPATH"] = _package_root()
    # The package's own modules are analysed but not reported on, as for an installed
    # package: what is checked is the user's script against the package's types.
    return _run_mypy(tmp_path, ["--follow-imports=silent", "--no-error-summary", *options, *paths], tmp_path, env)


def _reported(out, name):
    """The line numbers of the errors reported in the script ``name``."""
    return [line.split(":")[1] for line in out.splitlines()
            if line.startswith(name + ":") and ": error:" in line]


@pytest.mark.slow
def test_mypy_passes_the_readme_example_and_family_calls_and_reports_planted_mistakes(tmp_path):
    code, out = _mypy(tmp_path, {"readme_example.py": _readme_example(), "families.py": FAMILIES,
                                 "planted.py": PLANTED})
    assert code == 1, out
    assert "readme_example.py" not in out and "families.py" not in out, out
    lines = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["7", "8", "9", "10"], out
    assert '"Tabulon" has no attribute "fe_goo"' in lines[0]
    assert 'Argument 1 to "fe_go" of "Tabulon" has incompatible type "str"' in lines[1]
    assert '"mask_name"' in lines[2] and '"int"' in lines[2]
    assert '"start"' in lines[3] and '"str"' in lines[3]


@pytest.mark.slow
def test_mypy_takes_the_calls_the_code_takes_and_reports_one_bare_text(tmp_path):
    code, out = _mypy(tmp_path, {"taken.py": TAKEN, "bare_texts.py": BARE_TEXTS, "tuples.py": TUPLES})
    assert _reported(out, "taken.py") == [], out
    assert _reported(out, "bare_texts.py") == BARE_TEXT_LINES, out
    assert _reported(out, "tuples.py") == TUPLE_LINES, out
    # the distributed helpers themselves read as fully typed too
    dist_module = os.path.join(os.path.dirname(os.path.abspath(kestrova.__file__)), "util", "dist.py")
    code, out = _mypy(tmp_path, {"strict.py": STRICT}, "--strict", dist_module)
    assert code == 0, out


@pytest.mark.slow
def test_mypy_reads_the_package_itself_without_error(tmp_path):
    # The package's annotations agree with its own code, as mypy reads it with the
    # settings of pyproject.toml (which only a source checkout has).
    if not _package_root():
        pytest.skip("the package's own check needs its source checkout")
    code, out = _run_mypy(tmp_path, ["--config-file", "pyproject.toml", "kestrova"], _package_root())
    assert code == 0 and "Success: no issues found" in out, out


@pytest.mark.slow
def test_pyright_takes_the_calls_the_code_takes_and_reports_one_bare_text(tmp_path):
    if importlib.util.find_spec("pyright") is None:
        pytest.skip("pyright comes with the test extra")
    paths = _write(tmp_path, {"taken.py": TAKEN, "bare_texts.py": BARE_TEXTS, "tuples.py": TUPLES, "strict.py": STRICT,
                              "readme_example.py": _readme_example(), "families.py": FAMILIES})
    config = {"pythonVersion": "3.11"}
    if _package_root():
        config["extraPaths"] = [_package_root()]
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config))
    out = subprocess.run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *paths],
                         capture_output=True, text=True, cwd=str(tmp_path))
    report = json.loads(out.stdout)
    errors = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            errors.setdefault(os.path.basename(d["file"]), []).append(str(d["range"]["start"]["line"] + 1))
    assert errors == {"bare_texts.py": BARE_TEXT_LINES, "tuples.py": TUPLE_LINES}, report["generalDiagnostics"]


def test_the_package_ships_its_marker_and_checkers_see_the_lazy_names():
    package = os.path.dirname(os.path.abspath(kestrova.__file__))
    assert os.path.isfile(os.path.join(package, "py.typed"))
    with open(os.path.join(package, "__init__.py"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("TYPE_CHECKING:"):text.index("_LAZY = {")]
    for name in kestrova._LAZY:
        assert re.search(r"\bimport %s\b" % name, block), name
    for name in kestrova._SUBPACKAGES:
        assert re.search(r"\b%s\b" % name, block), name
