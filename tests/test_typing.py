"""What a type checker sees of the package: a user's script checked with mypy against
the package's annotations (the README example clean, planted mistakes reported)."""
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


def _readme_example():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)


def _mypy(tmp_path, scripts):
    paths = []
    for name, text in scripts.items():
        path = tmp_path / name
        path.write_text(text)
        paths.append(str(path))
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kestrova.__file__)))
    if os.path.exists(os.path.join(package_root, "pyproject.toml")):
        # a source checkout (an editable install hides the sources behind an import hook)
        env["MYPYPATH"] = package_root
    # The package's own modules are analysed but not reported on, as for an installed
    # package: what is checked is the user's script against the package's types.
    out = subprocess.run([sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-error-summary",
                          "--cache-dir", str(tmp_path / "cache"), *paths],
                         capture_output=True, text=True, env=env, cwd=str(tmp_path))
    return out.returncode, out.stdout + out.stderr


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
