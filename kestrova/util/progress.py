"""Progress bars: the notebook bar inside a notebook, the plain text bar anywhere else
(scripts, CI, a notebook without ipywidgets), so that nothing fails for want of one."""
import sys

import tqdm as _tqdm


def _in_notebook():
    # Only a running notebook kernel has IPython loaded already; never import it here.
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return False
    try:
        shell = ipython.get_ipython()
    except Exception:
        return False
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


def notebook_tqdm(*args, **kwargs):
    """A progress bar: the notebook bar inside a running notebook kernel, else the
    plain text bar.

    Parameters
    ----------
    *args, **kwargs
        Those of ``tqdm.tqdm`` (an iterable, ``desc``, ``total``, ...).

    Returns
    -------
    tqdm.tqdm
    """
    if _in_notebook():
        try:
            from tqdm.notebook import tqdm as notebook_bar

            return notebook_bar(*args, **kwargs)
        except Exception:
            pass
    return _tqdm.tqdm(*args, **kwargs)
