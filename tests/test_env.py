import collections
import subprocess
import sys

import pytest

from kestrova.util import env

Mem = collections.namedtuple("Mem", "total available percent used free")
GIB = 1073741824


@pytest.fixture
def fake_machine(monkeypatch):
    """A controlled machine: fixed command outputs and memory figures."""
    import psutil

    outputs = {
        "ifconfig | grep inet": b"        inet 10.1.2.3  netmask 255.255.255.0\n        inet6 fe80::1\n",
        "which python": b"/usr/bin/python\n",
        ("pip", "list"): b"Package    Version\n---------- -------\nnumpy      2.4.6\npandas     2.3.3   /src/pandas\n",
    }

    def check_output(cmd, shell=False, **kwargs):
        key = cmd if isinstance(cmd, str) else tuple(cmd)
        if key not in outputs:
            raise FileNotFoundError(key)
        out = outputs[key]
        if isinstance(out, Exception):
            raise out
        return out

    monkeypatch.setattr(subprocess, "check_output", check_output)
    monkeypatch.setattr(psutil, "virtual_memory", lambda: Mem(int(62.7 * GIB), 0, 0.0, int(3.2 * GIB), int(15.9 * GIB)))
    monkeypatch.setattr(psutil, "cpu_percent", lambda: 12.5)
    monkeypatch.setenv("USER", "alice")
    monkeypatch.delenv("HOSTNAME", raising=False)
    return outputs


def report(capsys, *args, **kwargs):
    env.show_env_info(*args, **kwargs)
    return capsys.readouterr().out.split("\n")


def test_report_layout(fake_machine, capsys):
    lines = report(capsys, ["numpy", "pandas", "json", "pyjson", "no-such-lib"])
    assert lines[0] == "" and lines[1] == "=" * 100 and lines[2] == "@tolvanek"
    assert lines[3].startswith("show_env_info   = ") and lines[4] == "=" * 100
    assert lines[5].startswith("[+] alice@")
    assert "[+] hostname    = root" in lines
    assert "[+] ip          = 10.1.2.3" in lines
    assert "[+] cpu_percnet = 12.5% used" in lines
    assert "[+] free        = 015 / 062 G" in lines
    assert "[+] used        = 003 / 062 G" in lines
    assert "[+] path_output = ../output/" in lines
    assert "[+] which python   = /usr/bin/python" in lines
    assert "[+] sys.executable = " + sys.executable in lines
    # the "=" of each host label lines up
    for line in lines[6:18]:
        assert line.index("=") == 16, line
    i = lines.index("[+] __version__ =")
    assert lines[i - 1] == ""
    # the version is the second column, not the editable location
    assert lines[i + 2:i + 5] == ["[+] ok, pip list", "    numpy==2.4.6", "    pandas==2.3.3"]
    j = lines.index("[ ] ok, import")
    assert lines[j:j + 6] == ["[ ] ok, import", "    json", "    pyjson", "[-] todo", "    no-such-lib", "=" * 100]
    assert lines[-3:] == ["print(json.dumps(dict(os.environ), indent = 4))", "", ""]


def test_empty_list_and_one_shot_iterator(fake_machine, capsys):
    lines = report(capsys, [])
    i = lines.index("[+] ok, pip list")
    assert lines[i + 1] == "" and lines[i + 2] == "[ ] ok, import" and lines[i + 3] == ""
    assert lines[i + 4] == "[-] todo" and lines[i + 5] == ""
    lines = report(capsys, iter(["numpy", "json"]))
    assert "    numpy==2.4.6" in lines and "    json" in lines


@pytest.mark.parametrize("user, home, expected", [
    (None, "/home/worker", "[+] worker@"),
    (None, "/root/", "[+] root/@"),
    (None, None, "[+] xxxxxx@xxxxxx"),
])
def test_user_line(fake_machine, capsys, monkeypatch, user, home, expected):
    monkeypatch.delenv("USER", raising=False)
    if home is None:
        monkeypatch.delenv("HOME", raising=False)
    else:
        monkeypatch.setenv("HOME", home)
    lines = report(capsys, [])
    assert lines[5].startswith(expected)


def test_missing_commands_print_empty_values(fake_machine, capsys):
    fake_machine.clear()
    lines = report(capsys, ["json"])
    assert "[+] ip          = " in lines
    assert "[+] which python   = " in lines
    assert "    json" in lines and lines[-3] == "print(json.dumps(dict(os.environ), indent = 4))"


def test_show_env_masks_secrets(fake_machine, capsys, monkeypatch):
    import json

    monkeypatch.setenv("API_TOKEN", "abc123")
    monkeypatch.setenv("db_password", "hunter2")
    monkeypatch.setenv("PLAIN_SETTING", "visible")
    out = capsys.readouterr().out
    env.show_env_info([], show_env=True)
    out = capsys.readouterr().out
    body = out[out.rindex("=" * 100) + 101:]
    shown = json.loads(body)
    assert shown["API_TOKEN"] == "***" and shown["db_password"] == "***"
    assert shown["PLAIN_SETTING"] == "visible"
    assert "abc123" not in out and "hunter2" not in out


def test_runs_as_program():
    out = subprocess.run([sys.executable, "-m", "kestrova.util.env"], capture_output=True, text=True, check=True)
    assert "@tolvanek" in out.stdout and "[+] __version__ =" in out.stdout


def test_failing_commands_and_interrupts(fake_machine, capsys, monkeypatch):
    import importlib

    # "grep" finding no inet line exits 1: the address is empty and the report goes on
    fake_machine["ifconfig | grep inet"] = subprocess.CalledProcessError(1, "ifconfig | grep inet")
    lines = report(capsys, ["numpy"])
    assert "[+] ip          = " in lines and "    numpy==2.4.6" in lines
    # the catch-alls of the import test never swallow an interrupt
    real_import = importlib.import_module

    def interrupted(name, *args):
        if name == "stop-here":
            raise KeyboardInterrupt
        return real_import(name, *args)

    monkeypatch.setattr(importlib, "import_module", interrupted)
    with pytest.raises(KeyboardInterrupt):
        env.show_env_info(["stop-here"])


def test_names_that_are_not_text_go_to_the_todo_list(fake_machine, capsys):
    lines = report(capsys, [123, None, "json", 4.5])
    j = lines.index("[ ] ok, import")
    assert lines[j:j + 7] == ["[ ] ok, import", "    json", "[-] todo", "    123", "    None", "    4.5", "=" * 100]
    # a name that cannot be a key of the version list is refused there, as before
    with pytest.raises(TypeError):
        env.show_env_info([["numpy"]])


@pytest.mark.parametrize("name, value, shown", [
    ("GITHUB_PAT", "ghp_abc", "***"),
    ("gh_pat", "ghp_abc", "***"),
    ("HTTP_AUTH", "Basic eDp5", "***"),
    ("GPG_PASSPHRASE", "correct horse", "***"),
    ("BROWSER_COOKIE", "sid=42", "***"),
    ("SESSION", "s3cr3t", "***"),
    ("DB_PASS", "hunter2", "***"),
    ("DATABASE_URL", "postgres://bob:hunter2@db.example:5432/prod", "postgres://bob:***@db.example:5432/prod"),
    ("PIP_INDEX_URL", "https://u:p@ss:w@pypi.example/simple", "https://u:***@pypi.example/simple"),
    ("MIRRORS", "http://a:x1@h1 https://b:x2@h2/p", "http://a:***@h1 https://b:***@h2/p"),
    ("PLAIN_URL", "https://pypi.example/simple", "https://pypi.example/simple"),
    ("MAIL", "bob@example.com", "bob@example.com"),
    ("PATH", "/usr/bin:/bin", "/usr/bin:/bin"),
    ("PYTHONPATH", "/src", "/src"),
    ("PATTERN", "a*b", "a*b"),
])
def test_show_env_masks_credentials(fake_machine, capsys, monkeypatch, name, value, shown):
    import json
    import os

    for k in list(os.environ):
        monkeypatch.delenv(k)
    monkeypatch.setenv(name, value)
    env.show_env_info([], show_env=True)
    out = capsys.readouterr().out
    assert json.loads(out[out.rindex("=" * 100) + 101:]) == {name: shown}
    if shown == "***":
        assert value not in out
