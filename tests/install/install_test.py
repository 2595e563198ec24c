#!/usr/bin/env python3
"""`make install` and `make uninstall` (tools/install.sh) in a temporary prefix.

Usage: install_test.py PATH_TO_INSTALL_SH BIN_DIR

Installs the programs of BIN_DIR into a prefix that already holds files of
its own (and whose path has a space), checks what a launcher and an agent
see there, and that uninstalling leaves the prefix exactly as it was. With
agents and a browser connected and start at login switched on from the
installed programs, uninstalling first takes their entries out (backups
kept for the agents and browsers; start at login switched off), and leaves
alone the entries of another copy of the programs (BIN_DIR's own). It
needs no store and creates none, nor fills in an empty one; files it cannot
read, parse or change are named, everything else is taken out, and the
programs stay until an uninstall after mending them finishes.
"""

import configparser
import json
import os
import shutil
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
        return subprocess.run([INSTALL_SH, *args], env=self.env, capture_output=True, text=True, timeout=60)

    def invoke(self, program_dir, *requests):
        """The values of (command, args) requests run by one quorvel-invoke."""
        lines = "".join(json.dumps({"cmd": cmd, "args": args}) + "\n" for cmd, args in requests)
        run = subprocess.run([os.path.join(program_dir, "quorvel-invoke"), "-"], input=lines,
                             env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        answers = [json.loads(line) for line in run.stdout.splitlines()]
        for answer in answers:
            self.assertTrue(answer["ok"], answer)
        return [answer["value"] for answer in answers]

    def files_naming(self, root, text):
        """The files below root, outside mcp-backups, whose bytes hold text."""
        found = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d != "mcp-backups"]
            for name in filenames:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    if text.encode() in f.read():
                        found.append(os.path.relpath(path, root))
        return sorted(found)

    def installed(self, program):
        return os.path.join(self.prefix, "bin", program)

    def data(self):
        return os.path.join(self.home, ".local", "share", "Quorvel")

    def connect_from_prefix(self, *clients):
        """Configures the agents and registers Chromium from the installed programs."""
        os.makedirs(os.path.join(self.home, ".config", "chromium"), exist_ok=True)
        requests = [("configure_source_mcp", {"sourceId": client}) for client in clients]
        requests.append(("register_native_messaging", {"extensionId": "abcdefghijklmnopabcdefghijklmnop"}))
        self.invoke(os.path.join(self.prefix, "bin"), *requests)

    def backups_printed(self, stdout):
        """The backups named by the uninstall's lines, relative to the data folder."""
        prefix = "  backup of "
        return sorted(os.path.relpath(line.split(": ", 1)[1], self.data())
                      for line in stdout.splitlines() if line.startswith(prefix))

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

    def test_uninstall_takes_out_the_entries_naming_the_prefix(self):
        before = tree(self.prefix)
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        installed = os.path.join(self.prefix, "bin")
        config = os.path.join(self.home, ".config")
        os.makedirs(os.path.join(config, "chromium"))
        settings = {"locale": "en", "autostart": True, "desensitizeDefault": True,
                    "firstLocalToCloudPreviewDone": False, "alwaysPreviewBeforePush": False,
                    "defaultMaxChars": 4096}
        claude, codex, status, saved = self.invoke(
            installed, ("configure_source_mcp", {"sourceId": "claude_code"}),
            ("configure_source_mcp", {"sourceId": "codex"}),
            ("register_native_messaging", {"extensionId": "abcdefghijklmnopabcdefghijklmnop"}),
            ("save_settings", {"settings": settings}))
        self.assertTrue(claude["configured"] and codex["configured"], (claude, codex))
        self.assertTrue(next(b for b in status["browsers"] if b["browser"] == "Chromium")["registered"], status)
        self.assertEqual(saved, settings)
        self.assertEqual(self.files_naming(self.home, self.prefix),
                         [".claude.json", ".codex/config.toml", ".config/autostart/quorvel-desktop.desktop",
                          ".config/chromium/NativeMessagingHosts/com.quorvel.desktop.json"])
        with open(os.path.join(config, "autostart", "quorvel-desktop.desktop")) as f:
            self.assertIn("Exec=\"%s\"\n" % os.path.join(installed, "quorvel-desktop"), f.read(),
                          "start at login starts the window, not quorvel-invoke")

        # Another copy of the programs: Cursor's entry, and a Chrome manifest.
        cursor, = self.invoke(BIN, ("configure_source_mcp", {"sourceId": "cursor"}))
        self.assertTrue(cursor["configured"], cursor)
        chromium = os.path.join(config, "chromium", "NativeMessagingHosts", "com.quorvel.desktop.json")
        chrome = os.path.join(config, "google-chrome", "NativeMessagingHosts", "com.quorvel.desktop.json")
        with open(chromium) as f:
            manifest = json.load(f)
        manifest["path"] = os.path.join(BIN, "quorvel-nmh")
        os.makedirs(os.path.dirname(chrome))
        with open(chrome, "w") as f:
            json.dump(manifest, f)

        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        for taken in ("quorvel_handoff entry of claude_code", "quorvel_handoff entry of codex",
                      "Chromium host manifest", "start-at-login entry"):
            self.assertIn("took out the " + taken, run.stdout)
        self.assertNotIn("cursor", run.stdout)
        self.assertEqual(self.files_naming(self.home, self.prefix), [])
        self.assertFalse(os.path.exists(chromium))
        self.assertEqual(tree(self.prefix), before)
        boot, = self.invoke(BIN, ("get_bootstrap_state", {}))
        self.assertEqual(boot["settings"], dict(settings, autostart=False))

        with open(os.path.join(self.home, ".cursor", "mcp.json")) as f:
            self.assertEqual(json.load(f)["mcpServers"]["quorvel_handoff"]["command"],
                             os.path.join(BIN, "quorvel-mcp"))
        with open(chrome) as f:
            self.assertEqual(json.load(f)["path"], os.path.join(BIN, "quorvel-nmh"))
        backups = os.listdir(os.path.join(self.home, ".local", "share", "Quorvel", "mcp-backups"))
        for kept in ("claude_code-mcp-", "codex-config-", "native-messaging-"):
            self.assertTrue(any(name.startswith(kept) for name in backups), (kept, backups))

    def test_an_entry_that_cannot_be_taken_out_keeps_the_programs(self):
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        self.invoke(os.path.join(self.prefix, "bin"), ("configure_source_mcp", {"sourceId": "claude_code"}))
        settings = os.path.join(self.home, ".claude", "settings.json")
        with open(settings, "w") as f:
            f.write("{not json")
        installed = tree(self.prefix)
        run = self.script("uninstall", self.prefix)
        self.assertNotEqual(run.returncode, 0)
        # The file at fault is named, not the one beside it.
        self.assertIn("left %s as it was: %s does not parse: invalid_json"
                      % (os.path.join(self.home, ".claude.json"), settings), run.stderr)
        self.assertIn("uninstall: incomplete: the programs stay", run.stderr)
        self.assertEqual(tree(self.prefix), installed)

        os.remove(settings)
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("took out the quorvel_handoff entry of claude_code", run.stdout)

    def test_without_a_data_folder_no_store_is_created(self):
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        home = tree(self.home)
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.home), home, "nothing to take out: nothing created")

        # The user deletes the data folder after connecting an agent and a
        # browser: only the copies kept of their files are written.
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        self.connect_from_prefix("claude_code")
        shutil.rmtree(self.data())
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("took out the quorvel_handoff entry of claude_code", run.stdout)
        self.assertIn("took out the Chromium host manifest", run.stdout)
        backups = self.backups_printed(run.stdout)
        self.assertEqual(len(backups), 3, run.stdout)  # .claude.json, settings.json, the manifest
        self.assertEqual(sorted(tree(self.data())), ["mcp-backups"] + backups)
        self.assertFalse(os.path.exists(self.installed("quorvel-invoke")))

    def test_a_store_that_cannot_be_opened_stops_nothing(self):
        before = tree(self.prefix)
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        self.connect_from_prefix("claude_code", "codex")
        store = os.path.join(self.data(), "quorvel.db")
        for name in os.listdir(self.data()):
            if name.startswith("quorvel.db"):
                os.remove(os.path.join(self.data(), name))
        os.mkdir(store)
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        for taken in ("quorvel_handoff entry of claude_code", "quorvel_handoff entry of codex",
                      "Chromium host manifest"):
            self.assertIn("took out the " + taken, run.stdout)
        self.assertEqual(self.files_naming(self.home, self.prefix), [])
        self.assertEqual(tree(self.prefix), before)
        self.assertEqual(os.listdir(store), [])

    def test_an_empty_store_file_stays_empty(self):
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        settings = {"locale": "en", "autostart": True, "desensitizeDefault": True,
                    "firstLocalToCloudPreviewDone": False, "alwaysPreviewBeforePush": False,
                    "defaultMaxChars": 4096}
        self.invoke(os.path.join(self.prefix, "bin"), ("save_settings", {"settings": settings}))
        entry = os.path.join(self.home, ".config", "autostart", "quorvel-desktop.desktop")
        self.assertTrue(os.path.exists(entry))
        # The store emptied (as a failed first start may leave it) and its
        # files beside it gone.
        for name in os.listdir(self.data()):
            os.remove(os.path.join(self.data(), name))
        open(os.path.join(self.data(), "quorvel.db"), "w").close()
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("took out the start-at-login entry", run.stdout)
        self.assertFalse(os.path.exists(entry))
        self.assertIn("could not record that start at login is off", run.stderr)
        self.assertEqual(os.listdir(self.data()), ["quorvel.db"], "no log, shared-memory or turn file")
        self.assertEqual(os.path.getsize(os.path.join(self.data(), "quorvel.db")), 0, "no schema written")

    def test_files_it_cannot_read_or_parse_are_named_and_left_as_they_were(self):
        before = tree(self.prefix)
        self.assertEqual(self.script("install", BIN, self.prefix).returncode, 0)
        self.connect_from_prefix("claude_code", "cursor", "codex")
        # ~/.claude.json kept in a dotfiles folder and linked; Cursor's file
        # with a trailing comma.
        claude = os.path.join(self.home, ".claude.json")
        dotfiles = os.path.join(self.home, "dotfiles", "claude.json")
        os.makedirs(os.path.dirname(dotfiles))
        os.rename(claude, dotfiles)
        os.symlink(dotfiles, claude)
        cursor = os.path.join(self.home, ".cursor", "mcp.json")
        with open(cursor) as f:
            text = f.read()
        with open(cursor, "w") as f:
            f.write(text[:text.rindex("}")] + ",}\n")
        left = {}
        for path in (dotfiles, cursor):
            with open(path, "rb") as f:
                left[path] = f.read()
        installed = tree(self.prefix)

        run = self.script("uninstall", self.prefix)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("left %s as it was: %s is a symbolic link to %s" % (claude, claude, dotfiles), run.stderr)
        self.assertIn("take the quorvel_handoff entry of claude_code out of %s" % dotfiles, run.stderr)
        self.assertIn("left %s as it was: it does not parse: invalid_json" % cursor, run.stderr)
        self.assertIn("quorvel-invoke: incomplete: 2 files named above left as they were", run.stderr)
        self.assertIn("uninstall: incomplete: the programs stay", run.stderr)
        for taken in ("quorvel_handoff entry of codex", "Chromium host manifest"):
            self.assertIn("took out the " + taken, run.stdout)
        for path, content in left.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)
        self.assertTrue(os.path.islink(claude))
        self.assertEqual(tree(self.prefix), installed)

        # Mended by hand, a second uninstall finishes.
        with open(dotfiles) as f:
            doc = json.load(f)
        del doc["mcpServers"]["quorvel_handoff"]
        with open(dotfiles, "w") as f:
            json.dump(doc, f)
        with open(cursor, "w") as f:
            f.write(text)
        run = self.script("uninstall", self.prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("took out the quorvel_handoff entry of cursor", run.stdout)
        self.assertEqual(self.files_naming(self.home, self.prefix), [])
        self.assertEqual(tree(self.prefix), before)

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
