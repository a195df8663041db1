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
