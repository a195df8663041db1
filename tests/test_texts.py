"""The stored texts: the two script writers and the example of a hyper-parameter search."""
import importlib
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_stored_texts  # noqa: E402

sys.path.pop(0)

WRITERS = [("trialsrc", "kestrova/util/test.py", False), ("arraysrc", "kestrova/util/npy.py", True)]


@pytest.fixture
def out_name():
    """A fresh file name in the writers' directory, removed afterwards."""
    name = "out_%s.py" % uuid.uuid4().hex
    yield name
    path = os.path.join(ROOT, "kestrova", "util", name)
    if os.path.exists(path):
        os.remove(path)


def test_writer_modules_are_up_to_date():
    # The writers store the source of kestrova/util/test.py and kestrova/util/npy.py:
    # after changing either, regenerate them.
    assert gen_stored_texts.main(["--check"]) == 0, (
        "kestrova/util/trialsrc.py or arraysrc.py is stale: run `make texts` and commit the result")


@pytest.mark.parametrize("name, source, final_newline", WRITERS)
def test_written_script_equals_the_module_source(name, source, final_newline, out_name):
    module = importlib.import_module("kestrova.util." + name)
    assert sorted(k for k in vars(module) if not k.startswith("__")) == ["os", "run", "sys"]
    assert module.run(out_name) is None
    written = open(os.path.join(os.path.dirname(module.__file__), out_name)).read()
    source_lines = open(os.path.join(ROOT, source)).read().split("\n")[:-1]
    lines = written.split("\n")
    assert lines[:len(source_lines)] == source_lines
    assert written.endswith("\n") == final_newline
    assert "\\'\\'\\'" not in written
    compile(written, out_name, "exec")
    # a second run replaces the file with the same content
    module.run(out_name)
    assert open(os.path.join(os.path.dirname(module.__file__), out_name)).read() == written


@pytest.mark.parametrize("name", ["trialsrc", "arraysrc"])
def test_command_line(name, out_name):
    cmd = [sys.executable, "-m", "kestrova.util." + name]
    done = subprocess.run(cmd + ["--output", out_name], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == ""
    assert os.path.exists(os.path.join(ROOT, "kestrova", "util", out_name))
    missing = subprocess.run(cmd, capture_output=True, text=True)
    assert missing.returncode == 2 and "--output" in missing.stderr


def test_writer_paths_and_failures(out_name, tmp_path):
    from kestrova.util import trialsrc

    here = os.path.dirname(trialsrc.__file__)
    with pytest.raises(IsADirectoryError):
        trialsrc.run("")
    missing = "no_such_dir_%s" % uuid.uuid4().hex
    with pytest.raises(FileNotFoundError):
        trialsrc.run(missing + "/x")
    assert not os.path.exists(os.path.join(here, missing))  # no directory is made
    with pytest.raises(TypeError):
        trialsrc.run(1)
    # a leading "/" stays inside the module's directory
    sub = "tmp_%s" % uuid.uuid4().hex
    os.mkdir(os.path.join(here, sub))
    try:
        trialsrc.run("/" + sub + "/" + out_name)
        assert os.path.exists(os.path.join(here, sub, out_name))
    finally:
        for f in os.listdir(os.path.join(here, sub)):
            os.remove(os.path.join(here, sub, f))
        os.rmdir(os.path.join(here, sub))


def test_failed_encoding_keeps_the_existing_file(out_name, monkeypatch):
    import locale

    from kestrova.util import trialsrc

    path = os.path.join(os.path.dirname(trialsrc.__file__), out_name)
    with open(path, "w") as f:
        f.write("keep me")
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "ascii")
    with pytest.raises(UnicodeEncodeError):
        trialsrc.run(out_name)
    assert open(path).read() == "keep me"


def test_tuning_example():
    from kestrova.opt import tunerex

    text = tunerex.code()
    assert text == tunerex.code()
    assert (len(text), len(text.encode("utf-8"))) == (1863, 2069)
    lines = text.split("\n")
    assert len(lines) == 53 and lines[0] == "" and lines[-1] == "    "
    assert [i + 1 for i, line in enumerate(lines) if line == ""] == [1, 6, 25, 39, 48]
    assert all(line.startswith("    ") for line in lines if line)
    assert "'''" not in text and '"""' not in text and "\\" not in text
    assert sum(1 for c in text if ord(c) > 127) == 103
    code = textwrap.dedent(text)
    compile(code, "tunerex", "exec")
    # every module the example uses is imported in it
    assert "import optuna" in code and "numpy as np" in code and "np.logspace" in code
    with pytest.raises(TypeError):
        tunerex.code(1)
    assert [k for k in vars(tunerex) if not k.startswith("__")] == ["code"]
