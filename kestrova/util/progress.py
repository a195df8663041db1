"""Progress bars: the notebook bar inside a notebook, the plain text bar anywhere else
(scripts, CI, a notebook without ipywidgets), so that nothing fails for want of one."""
import tqdm as _tqdm


def _in_notebook():
    try:
        from IPython import get_ipython
    except Exception:
        return False
    shell = get_ipython()
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


def notebook_tqdm(*args, **kwargs):
    """A notebook progress bar where one can be shown, else a plain text bar."""
    if _in_notebook():
        try:
            from tqdm.notebook import tqdm as notebook_bar

            return notebook_bar(*args, **kwargs)
        except Exception:
            pass
    return _tqdm.tqdm(*args, **kwargs)
