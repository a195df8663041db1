import os
import re
import subprocess
import sys

import kestrova as ks
from kestrova import _kernels


def test_import_stays_light():
    code = "import sys, kestrova; print('torch' in sys.modules, 'lightgbm' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


def test_kernel_thread_count():
    before = _kernels.get_n_jobs()
    try:
        assert ks.set_numba_n_jobs(3) == 3
        assert _kernels.get_n_jobs() == 3
        assert ks.set_numba_n_jobs(-1) >= 1
    finally:
        ks.set_numba_n_jobs(before)


def test_subpackages_resolve_from_the_top_level():
    code = ("import kestrova as ks; d = ks.core.op.OP_DICT; "
            "print(sorted(d) == sorted(['op_1', 'op_1_v', 'pairix', 'pairix_v', 'op_3', 'op_3_v', 'op_m', 'x', "
            "'roll', 'agg', 'gp', 'roll_2', 'agg_2', 'gp_2', 'merge']), callable(ks.util.npy.get_df_id_all))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True"]


def test_dir_lists_the_names_that_load_on_first_use():
    code = ("import sys, kestrova as ks\n"
            "names = dir(ks)\n"
            "print(all(n in names for n in ('Tabulon', 'test_ks', 'core', 'util', 'TIMER')),\n"
            "      'npy' in dir(ks.util) and 'dist' in dir(ks.util), 'Tabulon' in dir(ks.core),\n"
            "      'kestrova.core.Tabulon' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True", "True", "False"]


def test_dir_shows_no_machinery_and_the_collision_warning_is_exported():
    code = ("import kestrova as ks\n"
            "print(sorted({'Any', 'TYPE_CHECKING', 'annotations', 'importlib'} & set(dir(ks))),\n"
            "      'GroupIdCollisionWarning' in dir(ks))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["[]", "True"]
    from kestrova.core.op.cohortix import GroupIdCollisionWarning

    assert ks.GroupIdCollisionWarning is GroupIdCollisionWarning


def test_public_api_has_docstrings():
    import inspect

    from kestrova.core import er
    from kestrova.core.Tabulon import Tabulon
    from kestrova.core.op.Evalon import Evalon
    from kestrova.util import const, npy_numba, progress, util

    undocumented = []
    for cls in (Tabulon, Evalon, er.Namer, er.Idxer, er.Masker, er.Scaler, er.Hasher, type(const.CONST)):
        if not inspect.getdoc(cls):
            undocumented.append(cls.__name__)
        for name, member in vars(cls).items():
            if inspect.isfunction(member) and not name.startswith("_") and not inspect.getdoc(member):
                undocumented.append(cls.__name__ + "." + name)
    for module in (util, progress, npy_numba):
        for name, member in vars(module).items():
            if (inspect.isfunction(member) and member.__module__ == module.__name__
                    and not name.startswith("_") and not inspect.getdoc(member)):
                undocumented.append(module.__name__ + "." + name)
    assert undocumented == []


def test_kernel_bindings_name_their_arguments_and_the_stub_is_current():
    # Every binding of the compiled module takes named arguments and says what it does,
    # and the typing stub beside it is the one read off these bindings.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
    try:
        import gen_kernel_stub
    finally:
        sys.path.pop(0)
    found = gen_kernel_stub.functions(_kernels)
    assert len(found) > 20
    for _, _, methods, _ in gen_kernel_stub.classes(_kernels):
        found += methods
    unnamed = [name for name, signature, _ in found if re.search(r"\barg\d+:", signature)]
    undocumented = [name for name, _, text in found if not text]
    assert unnamed == [], "bindings without named arguments: %s" % unnamed
    assert undocumented == [], "bindings without a docstring: %s" % undocumented
    assert gen_kernel_stub.main(["--check"]) == 0, "kestrova/_kernels.pyi is stale: run `make stub`"
