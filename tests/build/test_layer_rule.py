#!/usr/bin/env python3
"""The build's own layer rule, tried on a scratch copy of the tree.

The sources the server and its package are built from are copied into a
scratch folder and configured once. The pristine tree must build up to the
engine's check program (layer_check_engine: the whole engine library linked
with the platform library alone); each of these edits must stop the build,
with the message that names the fault:

- engine/igmp.cpp including "monitor/monitor.h" (an include that points up);
- the same include written "../monitor/monitor.h", which the compiler would
  find by itself (the include walks up around the layer's include folder);
- a new file in engine/ that declares and calls MonitorSubsystemStart() (a
  call that points up), built three ways: the check program itself, the
  server alone (--target VantaServer), and the Debian package
  (scripts/package.sh); each fails with "layer rule: engine calls
  MonitorSubsystemStart() of a higher layer (monitor)";
- a call to a function that no layer defines, named as such.

The scratch folder (argument, default a temporary folder) is kept between
runs and brought back to the tree's contents first, so a second run only
recompiles what an edit touched. It is built with RelWithDebInfo, the build
type of the tree's build and the one the package script asks for: the
package case reuses the objects, and through ccache (as scripts/test.sh
runs it) so does the first build of a new scratch folder. Usage: test_layer_rule.py [SCRATCH_DIR]
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The package also names the Loader and the tools, and reads the settings
# file, the templates and the package scripts.
COPIED = ["CMakeLists.txt", "cmake", "server", "loader", "tools", "scripts", "packaging", "cfg", "auto", "README.md"]
SCRATCH = None
TARGET = "layer_check_engine"


def sync_tree(src_root, dst_root):
    """Makes dst_root hold exactly the COPIED parts of src_root. A file whose
    bytes already match keeps its time stamp (nothing to rebuild); one that
    differs is written anew (newer than its object)."""
    for top in COPIED:
        src, dst = os.path.join(src_root, top), os.path.join(dst_root, top)
        if os.path.isfile(src):
            if not os.path.isfile(dst) or not filecmp.cmp(src, dst, shallow=False):
                shutil.copyfile(src, dst)
            continue
        wanted = set()
        for d, _, files in os.walk(src):
            rel = os.path.relpath(d, src)
            os.makedirs(os.path.join(dst, rel), exist_ok=True)
            for f in files:
                s, t = os.path.join(d, f), os.path.join(dst, rel, f)
                wanted.add(os.path.normpath(t))
                if not os.path.isfile(t) or not filecmp.cmp(s, t, shallow=False):
                    shutil.copyfile(s, t)
        for d, _, files in os.walk(dst):
            for f in files:
                t = os.path.normpath(os.path.join(d, f))
                if t not in wanted:
                    os.unlink(t)


def build(target=TARGET):
    """Builds one target in the scratch build; returns (succeeded, output)."""
    p = subprocess.run(["cmake", "--build", os.path.join(SCRATCH, "build"), "--target", target, "-j2"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode == 0, p.stdout


def build_package():
    """Runs the scratch tree's scripts/package.sh on the scratch build."""
    p = subprocess.run(["bash", os.path.join(SCRATCH, "scripts", "package.sh"), os.path.join(SCRATCH, "build")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode == 0, p.stdout


class LayerRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sync_tree(REPO, SCRATCH)
        # The build's own flags, so that through ccache (scripts/test.sh sets
        # it up) the objects of the tree's build are taken, not compiled again.
        args = ["cmake", "-S", SCRATCH, "-B", os.path.join(SCRATCH, "build"), "-DVANTA_TESTS=OFF",
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        if shutil.which("ccache"):
            args += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)

    def tearDown(self):
        sync_tree(REPO, SCRATCH)

    def edit(self, rel, text):
        path = os.path.join(SCRATCH, "server", rel)
        with open(path, "w") as f:
            f.write(text)

    def include_in_igmp(self, line):
        with open(os.path.join(REPO, "server", "engine", "igmp.cpp")) as f:
            text = f.read()
        first = text.index("#include")
        self.edit("engine/igmp.cpp", text[:first] + line + "\n" + text[first:])

    def assertRefused(self, message, run=build):
        ok, out = run()
        self.assertFalse(ok, "the build passed:\n" + out[-3000:])
        self.assertIn(message, out, out[-3000:])

    def test_1_the_tree_passes(self):
        ok, out = build()
        self.assertTrue(ok, out[-3000:])

    def test_2_upward_include_fails(self):
        self.include_in_igmp('#include "monitor/monitor.h"')
        self.assertRefused("monitor/monitor.h: No such file or directory")

    def test_3_upward_include_walking_up_fails(self):
        self.include_in_igmp('#include "../monitor/monitor.h"')
        self.assertRefused("an include walks up out of its layer")

    def test_4_upward_call_fails_every_build(self):
        self.edit("engine/upward_call.cpp",
                  "// Starts the monitor from the engine: a call into a higher layer.\n"
                  "void MonitorSubsystemStart();\n"
                  "void StartMonitorFromEngine() { MonitorSubsystemStart(); }\n")
        message = "layer rule: engine calls MonitorSubsystemStart() of a higher layer (monitor)"
        for name, run in (("the check program", build),
                          ("the server alone", lambda: build("VantaServer")),
                          ("the package", build_package)):
            with self.subTest(name):
                self.assertRefused(message, run)


    def test_5_a_call_no_layer_defines_is_named_as_such(self):
        self.edit("engine/upward_call.cpp",
                  "void NoLayerDefinesThis();\n"
                  "void CallNothing() { NoLayerDefinesThis(); }\n")
        self.assertRefused("layer rule: engine needs NoLayerDefinesThis(), which no layer defines")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SCRATCH = os.path.abspath(sys.argv.pop(1))
        os.makedirs(SCRATCH, exist_ok=True)
    else:
        SCRATCH = tempfile.mkdtemp(prefix="layer-rule-")
    unittest.main(verbosity=2)
