#!/usr/bin/env python3
"""Connecting real agents and a browser from a build's bin folder.

Usage: client_setup.py BIN_DIR PEER_BIN_DIR

`quorvel-invoke` from BIN_DIR configures Claude Code and Codex on a
temporary home, as a user following the README does; the pinned real
clients of PEER_BIN_DIR (`claude`, `codex`, no network) must then start
the built `quorvel-mcp` from the entry: `claude mcp list` reports it
connected and `codex mcp list --json` names its absolute path. Once with
everything in its default place, once with CLAUDE_CONFIG_DIR set and the
store moved by QUORVEL_DATA_DIR, which the clients do not pass on to the
server. Then `register_native_messaging` writes a Chromium manifest naming
the built `quorvel-nmh`, with and without XDG_CONFIG_HOME.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

BIN = PEERS = None  # set from the command line
EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop"


def sanitizer_env():
    return {k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
            if k in os.environ}


class ClientSetup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-clients-")
        self.root = self.tmp.name
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.home)
        os.makedirs(self.work)
        # The user's own environment: nothing of Quorvel's or the agents'.
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", **sanitizer_env()}

    def tearDown(self):
        self.tmp.cleanup()

    def invoke(self, cmd, args=None, env=None):
        run = subprocess.run([os.path.join(BIN, "quorvel-invoke"), cmd, json.dumps(args or {})],
                             env=env or self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, "%s: %s" % (cmd, run.stderr))
        return json.loads(run.stdout)

    def client(self, name, args, extra_env=None):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "DISABLE_AUTOUPDATER": "1",
               "DISABLE_TELEMETRY": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
               **sanitizer_env(), **(extra_env or {})}
        run = subprocess.run([os.path.join(PEERS, name)] + args, cwd=self.work, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout, run.stderr

    def trust_work_folder(self, claude_json):
        """Claude Code starts project servers only in a folder the user trusted."""
        os.makedirs(os.path.dirname(claude_json), exist_ok=True)
        with open(claude_json, "w") as f:
            json.dump({"projects": {self.work: {"hasTrustDialogAccepted": True}}}, f)

    def configure(self, env):
        for source in ("claude_code", "codex"):
            result = self.invoke("configure_source_mcp", {"sourceId": source}, env)
            self.assertTrue(result["configured"], result)
            self.assertIsNone(result["errorCode"], result)

    def codex_command(self, extra_env=None):
        status, out, err = self.client("codex", ["mcp", "list", "--json"], extra_env)
        self.assertEqual(status, 0, err)
        servers = json.loads(out)
        entry = next(s for s in servers if s["name"] == "quorvel_handoff")
        return entry["transport"]["command"], entry["transport"]["args"]

    def claude_lists_connected(self, extra_env=None):
        status, out, err = self.client("claude", ["mcp", "list"], extra_env)
        self.assertEqual(status, 0, out + err)
        line = next((l for l in out.splitlines() if l.startswith("quorvel_handoff:")), "")
        self.assertIn(os.path.join(BIN, "quorvel-mcp") + " --client claude_code", line, out)
        self.assertIn("Connected", line, out)
        return line

    def find_context(self, command, args):
        """One tools/call as the agent makes it, in the agent's environment."""
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                        "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "find_context", "arguments": {"topic": "rocket"}}},
        ]
        run = subprocess.run([command] + args, input="".join(json.dumps(l) + "\n" for l in lines),
                             env=self.env, capture_output=True, text=True, timeout=60)
        replies = [json.loads(l) for l in run.stdout.splitlines()]
        return json.loads(replies[-1]["result"]["content"][0]["text"])

    def test_programs_find_their_companions(self):
        state = self.invoke("get_bootstrap_state")
        self.assertEqual(state["mcpBinaryPath"], os.path.join(BIN, "quorvel-mcp"))
        self.assertEqual(state["extensionStatus"]["nmhBinaryPath"], os.path.join(BIN, "quorvel-nmh"))

    def test_default_places(self):
        self.trust_work_folder(os.path.join(self.home, ".claude.json"))
        self.invoke("get_bootstrap_state")  # creates the store in its default place
        self.configure(self.env)

        with open(os.path.join(self.home, ".claude.json")) as f:
            entry = json.load(f)["mcpServers"]["quorvel_handoff"]
        self.assertEqual(entry["args"], ["--client", "claude_code"])
        self.claude_lists_connected()
        command, args = self.codex_command()
        self.assertEqual(command, os.path.join(BIN, "quorvel-mcp"))
        self.assertTrue(os.path.isabs(command))
        self.assertEqual(args, ["--client", "codex"])
        self.assertNotEqual(self.find_context(command, args).get("reason"), "database_not_initialized")

        sources = {s["id"]: s for s in self.invoke("get_bootstrap_state")["sources"]}
        self.assertTrue(sources["claude_code"]["mcpConfigured"])
        self.assertTrue(sources["codex"]["mcpConfigured"])

    def test_claude_config_dir_and_a_moved_store(self):
        claude_dir = os.path.join(self.root, "claude-config")
        data = os.path.join(self.root, "moved-store")
        env = dict(self.env, CLAUDE_CONFIG_DIR=" " + claude_dir + " ", QUORVEL_DATA_DIR=data)
        claude_json = os.path.join(claude_dir, ".claude.json")
        self.trust_work_folder(claude_json)
        self.assertEqual(self.invoke("preview_mcp_config_path", {"sourceId": "claude_code"}, env), claude_json)
        self.configure(env)

        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude.json")))
        store = os.path.join(data, "quorvel.db")
        with open(claude_json) as f:
            entry = json.load(f)["mcpServers"]["quorvel_handoff"]
        self.assertEqual(entry["args"], ["--client", "claude_code", "--db", store])
        sources = {s["id"]: s for s in self.invoke("get_bootstrap_state", env=env)["sources"]}
        self.assertTrue(sources["claude_code"]["mcpConfigured"])

        # The clients know CLAUDE_CONFIG_DIR, not QUORVEL_DATA_DIR.
        self.claude_lists_connected({"CLAUDE_CONFIG_DIR": claude_dir})
        command, args = self.codex_command()
        self.assertEqual(command, os.path.join(BIN, "quorvel-mcp"))
        self.assertEqual(args, ["--client", "codex", "--db", store])
        self.assertNotEqual(self.find_context(command, args).get("reason"), "database_not_initialized")

        removed = self.invoke("remove_source_mcp", {"sourceId": "claude_code"}, env)
        self.assertFalse(removed["configured"], removed)
        status, out, err = self.client("claude", ["mcp", "list"], {"CLAUDE_CONFIG_DIR": claude_dir})
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("quorvel_handoff", out)

    def test_browser_host_registration(self):
        cases = [
            ("default", {}, os.path.join(self.home, ".config")),
            ("XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": os.path.join(self.root, "xdg-config")},
             os.path.join(self.root, "xdg-config")),
        ]
        for name, extra, config in cases:
            with self.subTest(name):
                os.makedirs(os.path.join(config, "chromium"))
                env = dict(self.env, QUORVEL_DATA_DIR=os.path.join(self.root, "data-" + name), **extra)
                status = self.invoke("register_native_messaging", {"extensionId": EXTENSION_ID}, env)
                manifest = os.path.join(config, "chromium", "NativeMessagingHosts", "com.quorvel.desktop.json")
                chromium = next(b for b in status["browsers"] if b["browser"] == "Chromium")
                self.assertEqual(chromium["manifestPath"], manifest)
                self.assertTrue(chromium["registered"], status)
                with open(manifest) as f:
                    written = json.load(f)
                self.assertEqual(written["path"], os.path.join(BIN, "quorvel-nmh"))
                self.assertEqual(written["allowed_origins"], ["chrome-extension://%s/" % EXTENSION_ID])


if __name__ == "__main__":
    BIN = os.path.realpath(sys.argv[1])
    PEERS = os.path.realpath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
