"""The Loader against a temporary installation with stand-in programs.

The stand-ins are shell scripts named like the real programs; each appends one
line (who it is, its current directory, its arguments, an inherited variable)
to a shared log. The Loader runs under a small child-subreaper wrapper, so the
programs it starts are reaped by the wrapper: when the wrapper returns, every
program the Loader started has finished and the log is complete.

Run: VANTA_BUILD_DIR=/work/main/build /usr/bin/python3 -m pytest tests/e2e/test_loader.py
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

BUILD_DIR = os.environ.get("VANTA_BUILD_DIR", "/work/main/build")
TOOL = "Nodeset Tool"
SERVER = "VantaServer"
PROGRAMS = (TOOL, SERVER)
PROBE = "inherited value"

# Makes itself the reaper of orphaned descendants, runs the Loader, then waits
# for every program the Loader left behind.
RUNNER = r"""
import ctypes, json, os, subprocess, sys
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("prctl failed")
p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
sys.stdout.write(json.dumps({"rc": p.returncode, "out": p.stdout.decode()}))
"""


@pytest.fixture(scope="module")
def loader_binary():
    for path in (os.path.join(BUILD_DIR, "loader", "Loader"), os.path.join(BUILD_DIR, "Loader")):
        if os.access(path, os.X_OK):
            return path
    pytest.fail(f"Loader not built below {BUILD_DIR} (set VANTA_BUILD_DIR)")


def write_standin(path, label, log, executable=True):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f"printf '%s|%s|%s|%s\\n' '{label}' \"$(pwd -P)\" \"$#\" \"$VANTA_LOADER_PROBE\" >> '{log}'\n")
    os.chmod(path, 0o755 if executable else 0o644)


class Site:
    """An installation folder holding the Loader, another folder, and decoys on the PATH."""

    def __init__(self, root, loader_binary):
        root = os.path.realpath(root)
        self.log = os.path.join(root, "ran.log")
        self.install = os.path.join(root, "Program Files", "Vanta 3")
        self.other = os.path.join(root, "elsewhere")
        self.decoys = os.path.join(root, "bin")
        for d in (self.install, self.other, self.decoys):
            os.makedirs(d)
        self.loader = os.path.join(self.install, "Loader")
        shutil.copy2(loader_binary, self.loader)
        # Programs of the same names on the PATH must never be taken.
        for name in PROGRAMS:
            write_standin(os.path.join(self.decoys, name), "path/" + name, self.log)

    def folder(self, where):
        return {"install": self.install, "other": self.other}[where]

    def run(self, cwd, args=(), via=None):
        env = dict(os.environ, VANTA_LOADER_PROBE=PROBE,
                   PATH=self.decoys + os.pathsep + os.environ.get("PATH", ""))
        proc = subprocess.run([sys.executable, "-c", RUNNER, via or self.loader, *args],
                              cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    def started(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return sorted(f.read().splitlines())


# Folder the Loader runs in, the programs of the installation ("x"
# executable, "-" without execute permission), the state of the installation's
# cfg folder, how often it runs, how it is called, and its own arguments (which
# it ignores). Programs of the same names in the current directory and on the
# PATH are decoys: the Loader starts only its own installation's programs, in
# that directory, and writes path.txt there.
CASES = [
    # id                       cwd        programs in installation       cfg      runs via        args
    ("own-directory",          "install", {TOOL: "x", SERVER: "x"},      "dir",   1, "direct",  ()),
    ("other-directory",        "other",   {TOOL: "x", SERVER: "x"},      "dir",   1, "direct",  ()),
    ("called-through-symlink", "other",   {TOOL: "x", SERVER: "x"},      "dir",   1, "symlink", ()),
    ("server-missing",         "install", {TOOL: "x"},                   "dir",   1, "direct",  ()),
    ("tool-missing",           "other",   {SERVER: "x"},                 "dir",   1, "direct",  ()),
    ("both-missing",           "other",   {},                            "dir",   1, "direct",  ()),
    ("server-not-executable",  "install", {TOOL: "x", SERVER: "-"},      "dir",   1, "direct",  ()),
    ("no-cfg-folder",          "install", {TOOL: "x", SERVER: "x"},      "none",  1, "direct",  ()),
    ("no-cfg-nothing-else",    "other",   {},                            "none",  1, "direct",  ()),
    ("path-txt-unwritable",    "install", {TOOL: "x", SERVER: "x"},      "block", 1, "direct",  ()),
    ("stale-path-txt",         "install", {TOOL: "x", SERVER: "x"},      "stale", 1, "direct",  ()),
    ("path-txt-planted-link",  "other",   {TOOL: "x", SERVER: "x"},      "link",  1, "direct",  ()),
    ("run-twice",              "install", {TOOL: "x", SERVER: "x"},      "dir",   2, "direct",  ()),
    ("own-arguments-ignored",  "install", {TOOL: "x", SERVER: "x"},      "dir",   1, "direct",  ("-x", "a b")),
]


@pytest.mark.parametrize("cwd,programs,cfg,runs,via,args",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_loader_writes_path_and_starts_programs(tmp_path, loader_binary, cwd, programs, cfg, runs, via, args):
    site = Site(tmp_path, loader_binary)
    here = site.folder(cwd)
    for name, mode in programs.items():
        write_standin(os.path.join(site.install, name), "install/" + name, site.log, executable=(mode == "x"))
    if cwd != "install":
        for name in PROGRAMS:
            write_standin(os.path.join(here, name), f"{cwd}/{name}", site.log)
        os.makedirs(os.path.join(here, "cfg"))
    cfg_dir = os.path.join(site.install, "cfg")
    path_txt = os.path.join(cfg_dir, "path.txt")
    victim = os.path.join(site.other, "victim")
    if cfg != "none":
        os.makedirs(cfg_dir)
    if cfg == "stale":
        with open(path_txt, "w") as f:
            f.write("/a/much/longer/directory/from/an/older/installation/than/this/one/\r\n")
    if cfg == "block":
        os.makedirs(path_txt)  # a folder in its place: the file cannot be replaced
    if cfg == "link":
        with open(victim, "w") as f:
            f.write("not the Loader's")
        os.symlink(victim, path_txt)
    call = None
    if via == "symlink":
        call = os.path.join(site.other, "run-loader")
        os.symlink(site.loader, call)

    directory = site.install + "/"
    for _ in range(runs):
        result = site.run(here, args, call)
        assert result["rc"] == 0
        assert result["out"] == f"long name = {directory} shortname = {directory}"

    expected = [f"install/{name}|{site.install}|0|{PROBE}"
                for name, mode in programs.items() if mode == "x"] * runs
    assert site.started() == sorted(expected)

    if cfg in ("dir", "stale", "link"):
        assert not os.path.islink(path_txt)
        with open(path_txt, "rb") as f:
            assert f.read() == directory.encode()
        assert sorted(os.listdir(cfg_dir)) == ["path.txt"]
    elif cfg == "none":
        assert not os.path.exists(cfg_dir)
    else:
        assert os.path.isdir(path_txt)
    if cfg == "link":
        with open(victim) as f:
            assert f.read() == "not the Loader's"
    if cwd != "install":
        assert os.listdir(os.path.join(here, "cfg")) == []


@pytest.mark.parametrize("args", [("--version",), ("-x", "--version", "y")])
def test_version_prints_and_does_nothing_else(tmp_path, loader_binary, args):
    site = Site(tmp_path, loader_binary)
    for name in PROGRAMS:
        write_standin(os.path.join(site.install, name), "install/" + name, site.log)
    os.makedirs(os.path.join(site.install, "cfg"))
    result = site.run(site.install, args)
    assert result["rc"] == 0
    assert result["out"] == "Loader 3.2.4.0\n"
    assert site.started() == []
    assert os.listdir(os.path.join(site.install, "cfg")) == []
