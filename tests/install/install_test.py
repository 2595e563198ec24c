#!/usr/bin/env python3
"""`make install` and `make uninstall` (tools/install.sh) in a temporary prefix.

Usage: install_test.py PATH_TO_INSTALL_SH BIN_DIR

Installs the programs of BIN_DIR into a prefix that already holds files of
its own (and whose path has a space), checks what a launcher and an agent
see there, and that uninstalling leaves the prefix exactly as it was.
"""

import configparser
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

INSTALL_SH = BIN = None  # set from the command line
PROGRAMS = ["quorvel-desktop", "quorvel-mcp", "quorvel-nmh", "quorvel-scan", "quorvel-invoke"]
ENTRY = os.path.join("share", "applications", "com.quorvel.desktop.desktop")
ICON = os.path.join("share", "icons", "hicolor", "scalable", "apps", "com.quorvel.desktop.svg")


def tree(root):
    """Every path below root with its kind, mode and content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return out


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-install-")
        self.prefix = os.path.join(self.tmp.name, "my prefix")
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        # The user's own things, which must stay as they are.
        os.makedirs(os.path.join(self.prefix, "share", "applications"))
        with open(os.path.join(self.prefix, "share", "applications", "other.desktop"), "w") as f:
            f.write("[Desktop Entry]\nName=Other\n")
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def tearDown(self):
        self.tmp.cleanup()

    def script(self, *args):
        return subprocess.run([INSTALL_SH, *args], capture_output=True, text=True, timeout=60)

    def installed(self, program):
        return os.path.join(self.prefix, "bin", program)

    def test_install_then_uninstall(self):
        before = tree(self.prefix)
        run = self.script("install", BIN, self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)

        for program in PROGRAMS:
            self.assertTrue(os.access(self.installed(program), os.X_OK), program)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, ICON)))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(self.prefix, ENTRY))
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Exec"], '"%s"' % self.installed("quorvel-desktop"))
        self.assertEqual(desktop["TryExec"], self.installed("quorvel-desktop"))
        self.assertEqual(desktop["Icon"], "com.quorvel.desktop")
        self.assertEqual(desktop["Type"], "Application")

        # --help touches no store; the bootstrap names the installed companions.
        for program in ("quorvel-invoke", "quorvel-scan"):
            run = subprocess.run([self.installed(program), "--help"], env=self.env,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("usage: " + program, run.stdout)
        self.assertEqual(os.listdir(self.home), [])
        run = subprocess.run([self.installed("quorvel-invoke"), "get_bootstrap_state"], env=self.env,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        state = json.loads(run.stdout)
        self.assertEqual(state["mcpBinaryPath"], self.installed("quorvel-mcp"))
        self.assertEqual(state["extensionStatus"]["nmhBinaryPath"], self.installed("quorvel-nmh"))

        # Installing again replaces the installation; one uninstall removes it.
        run = self.script("install", BIN, self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.prefix), before)
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_prefix_that_did_not_exist_is_removed_again(self):
        prefix = os.path.join(self.tmp.name, "new", "prefix")
        self.assertEqual(self.script("install", BIN, prefix).returncode, 0)
        self.assertEqual(self.script("uninstall", prefix).returncode, 0)
        self.assertFalse(os.path.exists(prefix))

    def test_a_file_in_the_way_stops_the_install(self):
        os.makedirs(os.path.join(self.prefix, "bin"))
        with open(self.installed("quorvel-mcp"), "w") as f:
            f.write("someone else's\n")
        before = tree(self.prefix)
        run = self.script("install", BIN, self.prefix)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("in the way", run.stderr)
        self.assertEqual(tree(self.prefix), before)


if __name__ == "__main__":
    INSTALL_SH = os.path.abspath(sys.argv[1])
    BIN = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
