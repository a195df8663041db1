"""A printed report of the machine and software a run happens on: user and host,
system, address, processors and memory, paths, interpreter, library versions as the
package installer lists them (the others tried by importing), and on request the
environment as JSON. Everything is imported inside the function, so loading the
module imports nothing; run as a program it prints the report once.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Iterable

_RULE = "=" * 100
_DATE_FORMAT = "%Y/%m/%d %H:%M:%S"
_GIB = 1073741824
_DEFAULT_NAMES = ("numpy", "torch", "scipy", "numba", "pandas", "polars", "pyarrow", "scikit-learn",
                  "lightgbm", "catboost", "xgboost", "optuna", "hyperopt", "joblib", "tqdm", "seaborn",
                  "matplotlib")
# Values of variables whose names hold one of these are never printed.
_SECRET_MARKS = ("TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE", "KEY", "CREDENTIAL", "AUTH",
                 "COOKIE", "SESSION")
# Short marks count only as a whole word of the name (GITHUB_PAT, DB_PASS), so that
# PATH or PASSAGE stay visible.
_SECRET_WORDS = ("PAT", "PASS")
# The password of a URL with credentials (scheme://user:password@host); greedy up to
# the last "@" before the path, so a password holding "@" is hidden whole.
_URL_PASSWORD = r"(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s/@:]*:)[^\s/]*@"


def _command_output(cmd, shell):
    """Decoded standard output of a command, or "" when it cannot run or fails."""
    import subprocess

    try:
        return subprocess.check_output(cmd, shell=shell, stderr=subprocess.DEVNULL).decode("utf-8")
    except (OSError, subprocess.CalledProcessError):
        return ""


def _first_inet_address(text):
    # Split on runs of blanks: ifconfig indents its lines.
    fields = text.split("\n")[0].split()
    return fields[1] if len(fields) >= 2 else ""


def _pip_versions(text):
    v_dict = {}
    for line in text.strip().split("\n")[2:]:
        fields = line.split()
        if len(fields) >= 2:
            v_dict[fields[0]] = fields[1]
    return v_dict


def _is_secret_name(name):
    import re

    upper = name.upper()
    return any(m in upper for m in _SECRET_MARKS) or any(w in _SECRET_WORDS for w in re.split(r"[^A-Z0-9]+", upper))


def _masked_environ(environ):
    import re

    return {k: ("***" if _is_secret_name(k) else re.sub(_URL_PASSWORD, r"\1***@", v)) for k, v in environ.items()}


def _importable(name):
    """True when one of the module names that ``name`` may stand for imports.

    The candidate names are made inside the attempts: a name that is not text fails
    them all and so goes to the todo list."""
    import importlib

    candidates = (lambda: name, lambda: name.replace("-", "_"),
                  lambda: name[2:] if name.startswith("py") else name)
    for candidate in candidates:
        try:
            importlib.import_module(candidate())
            return True
        except Exception:  # an interrupt still stops the report
            continue
    return False


def show_env_info(name_list: Iterable[str] | None = None, show_env: bool = False) -> None:
    """Print a report of this machine and interpreter: user and host, CPU and memory,
    paths, the interpreter, the versions of the packages ``name_list`` (None: a default
    list of scientific packages) as pip lists them, which others import, and with
    ``show_env`` the environment variables (secret-looking values masked). Returns None.
    """
    import psutil
    import os
    import sys
    import datetime
    import re
    import importlib  # noqa: F401
    import subprocess  # noqa: F401
    import platform
    import json

    print("\n" + _RULE)
    print("@tolvanek")
    print("show_env_info   = {}".format(datetime.datetime.now().strftime(_DATE_FORMAT)))
    print(_RULE)

    path_input = "../input/"
    path_output = re.sub("input", "output", path_input)
    d = dict(psutil.virtual_memory()._asdict())

    try:
        print("[+] {}@{}".format(os.environ["USER"], os.uname().nodename))
    except Exception:
        try:
            user = re.sub(r".*/(\w+/{0,1}$)", r"\1", os.environ["HOME"])
            print("[+] {}@{}".format(user, os.uname().nodename))
        except Exception:
            print("[+] xxxxxx@xxxxxx")
    print("[+] system_info = {}, {}".format(os.uname().sysname, os.uname().machine))
    print("[+] hostname    = {}".format(os.environ.get("HOSTNAME", "root")))
    print("[+] ip          = {}".format(_first_inet_address(_command_output("ifconfig | grep inet", True))))
    print("[+] cpu_count   = {}".format(psutil.cpu_count()))
    print("[+] cpu_percnet = {}% used".format(psutil.cpu_percent()))
    print("[+] free        = {:03.0f} / {:03.0f} G".format(d["free"] // _GIB, d["total"] // _GIB))
    print("[+] used        = {:03.0f} / {:03.0f} G".format(d["used"] // _GIB, d["total"] // _GIB))
    print("[+] pwd         = {}".format(os.getcwd()))
    print("[+] path_input  = {}".format(path_input))
    print("[+] path_output = {}".format(path_output))
    print("[+] cur time    = {}".format(datetime.datetime.now().strftime(_DATE_FORMAT)))
    print("[+] sys.path    = {}".format(sys.path))
    print("[+] which python   = {}".format(_command_output("which python", True).strip()))
    print("[+] sys.executable = {}".format(sys.executable))

    # Read once: a one-shot iterator serves both the version block and the import test.
    names = list(_DEFAULT_NAMES) if name_list is None else list(name_list)
    v_dict = _pip_versions(_command_output(["pip", "list"], False))

    print("\n[+] __version__ =")
    print("[+] python=={}".format(platform.python_version()))
    print("[+] ok, pip list")
    print("\n".join("    {}=={}".format(name, v_dict[name]) for name in names if name in v_dict))

    names_ok: list[str] = []
    names_todo: list[str] = []
    for name in names:
        if name not in v_dict:
            (names_ok if _importable(name) else names_todo).append(name)
    print("[ ] ok, import")
    print("\n".join("    {}".format(name) for name in names_ok))
    print("[-] todo")
    print("\n".join("    {}".format(name) for name in names_todo))

    print(_RULE)
    if show_env:
        print(json.dumps(_masked_environ(os.environ), indent=4))
    else:
        print("print(json.dumps(dict(os.environ), indent = 4))")
    print("")


if __name__ == "__main__":
    show_env_info()
