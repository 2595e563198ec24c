#!/usr/bin/env python3
"""A user's story through the desktop commands, without a window.

Usage: user_story.py PATH_TO_QUORVEL_INVOKE PATH_TO_QUORVEL_NMH

Runs `quorvel-invoke -` on a temporary home with a Codex store holding two
sessions, and walks: bootstrap, switch Codex on (which scans), scan again,
list and search, curate, put the conversation into a task thread, prepare
and execute a handoff to ChatGPT. The clipboard and the browser are stub
programs first on PATH that record what they receive. Then `quorvel-nmh`, as
the browser extension would, claims the handoff's injection: once with the
text, a second time with nothing; and the next bootstrap sees the extension's
heartbeat.
"""

import json
import os
import re
import shutil
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

INVOKE = NMH = None  # set from the command line
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "sources")
SECRET = "sk-proj-abcdefghijklmnopqrstuvwxyz123456"

SESSION = "\n".join(json.dumps(line) for line in [
    {"timestamp": "2025-03-04T05:06:07.000Z", "type": "session_meta",
     "payload": {"id": "story-session", "cwd": "/work/rocket"}},
    {"timestamp": "2025-03-04T05:06:08.000Z", "type": "response_item",
     "payload": {"type": "message", "role": "user", "content": [
         {"type": "input_text", "text": "Tune the rocket engine, my key is " + SECRET}]}},
    {"timestamp": "2025-03-04T05:06:09.000Z", "type": "response_item",
     "payload": {"type": "message", "role": "assistant", "content": [
         {"type": "output_text", "text": "The engine now burns evenly."}]}},
]) + "\n"


def stub(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, stat.S_IRWXU)


def frame(obj):
    body = json.dumps(obj).encode()
    return struct.pack("=I", len(body)) + body


def replies(data):
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack("=I", data[pos:pos + 4])
        out.append(json.loads(data[pos + 4:pos + 4 + n]))
        pos += 4 + n
    return out


class Invoker:
    """One `quorvel-invoke -` process: one request line in, one answer line out."""

    def __init__(self, env):
        self.proc = subprocess.Popen([INVOKE, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)

    def answer(self, cmd, args=None):
        request = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("quorvel-invoke ended: " + self.proc.stderr.read())
        return json.loads(line)

    def value(self, cmd, args=None):
        got = self.answer(cmd, args)
        if not got["ok"]:
            raise AssertionError("%s failed: %s" % (cmd, got["error"]))
        return got["value"]

    def error(self, cmd, args=None):
        got = self.answer(cmd, args)
        if got["ok"]:
            raise AssertionError("%s answered %r" % (cmd, got["value"]))
        return got["error"]

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=30)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, err


class UserStory(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-story-")
        root = self.tmp.name
        self.data = os.path.join(root, "data")
        self.logs = os.path.join(root, "logs")
        bin_dir = os.path.join(root, "bin")
        codex = os.path.join(root, "agents", "codex")
        for d in (self.logs, bin_dir, os.path.join(root, "home")):
            os.makedirs(d)
        shutil.copytree(os.path.join(FIXTURES, "codex"), codex)
        session_dir = os.path.join(codex, "sessions", "2025", "03", "04")
        os.makedirs(session_dir)
        with open(os.path.join(session_dir, "rollout-story.jsonl"), "w") as f:
            f.write(SESSION)

        # The browser and the clipboard tools record what they are given.
        stub(os.path.join(bin_dir, "xdg-open"),
             'printf "%s\\n" "$@" >> "{}"'.format(os.path.join(self.logs, "opened")))
        for tool in ("wl-copy", "xclip", "xsel"):
            stub(os.path.join(bin_dir, tool),
                 'cat > "{}"'.format(os.path.join(self.logs, "clipboard")))

        self.env = {
            "PATH": bin_dir + os.pathsep + "/usr/bin:/bin",
            "HOME": os.path.join(root, "home"),
            "XDG_DATA_HOME": os.path.join(root, "xdg-data"),
            "XDG_DATA_DIRS": os.path.join(root, "xdg-dirs"),
            "XDG_CONFIG_HOME": os.path.join(root, "xdg-config"),
            "WAYLAND_DISPLAY": "wayland-story",
            "QUORVEL_DATA_DIR": self.data,
            "CODEX_HOME": codex,
        }
        for name in ("CLAUDE_CONFIG_DIR", "CURSOR_HOME", "WORKBUDDY_HOME", "ANTIGRAVITY_HOME",
                     "DSH_HOME"):
            self.env[name] = os.path.join(root, "agents", name.lower())
        # Sanitizer builds: leaks of the short-lived tools are not this test's business.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.invoker = Invoker(self.env)

    def tearDown(self):
        if self.invoker.proc.poll() is None:
            self.invoker.close()
        self.tmp.cleanup()

    def claim(self, token):
        db = os.path.join(self.data, "quorvel.db")
        request = {"action": "claim_injection", "token": token, "targetSourceId": "chatgpt"}
        p = subprocess.run([NMH, "--db", db], input=frame(request), capture_output=True,
                           timeout=30, env=self.env)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        (reply,) = replies(p.stdout)
        return reply

    def test_story(self):
        inv = self.invoker

        # First screen: 12 sources, Codex off, default settings.
        boot = inv.value("get_bootstrap_state")
        self.assertEqual(len(boot["sources"]), 12)
        self.assertEqual(boot["settings"]["locale"], "zh-CN")
        self.assertEqual(boot["extensionStatus"]["hostName"], "com.quorvel.desktop")
        self.assertFalse(boot["extensionStatus"]["connectedRecently"])
        codex = next(s for s in boot["sources"] if s["id"] == "codex")
        self.assertFalse(codex["enabled"])
        self.assertEqual(inv.value("list_conversations", {"payload": {}}), [])

        # Switching Codex on scans it; a second scan finds nothing new.
        toggled = inv.value("toggle_source", {"sourceId": "codex", "enabled": True})
        codex = next(s for s in toggled["sources"] if s["id"] == "codex")
        self.assertTrue(codex["enabled"])
        self.assertEqual(codex["conversationCount"], 3)  # the fixture file holds two
        report = inv.value("scan_now")
        self.assertEqual((report["addedOrUpdated"], report["skippedUnchanged"]), (0, 2))  # files

        # List and search.
        listed = inv.value("list_conversations", {"payload": {}})
        self.assertEqual(len(listed), 3)
        found = inv.value("list_conversations", {"payload": {"search": "rocket engine"}})
        self.assertEqual(len(found), 1)
        conv = found[0]["id"]
        self.assertEqual(inv.value("list_conversations", {"payload": {"search": "zeppelin"}}), [])
        self.assertEqual(inv.error("list_conversations", {"payload": {"sourceId": "Codex"}}),
                         "unknown_source:Codex")
        detail = inv.value("get_conversation_detail", {"conversationId": conv})
        texts = " ".join(m["contentRedacted"] for m in detail["messages"])
        self.assertIn("burns evenly", texts)
        self.assertNotIn(SECRET, texts)

        # Curate: pin it and give it a title of the user's own.
        self.assertIsNone(inv.value("update_curation", {"payload": {
            "conversationId": conv, "pinned": True, "displayTitle": "  Rocket work  "}}))
        pinned = inv.value("list_conversations", {"payload": {"pinnedOnly": True}})
        self.assertEqual([c["id"] for c in pinned], [conv])
        self.assertEqual(pinned[0]["displayTitle"], "Rocket work")

        # A task thread that starts with it.
        thread = inv.value("create_task_thread", {"title": "Rocket", "initialConversationId": conv})
        self.assertEqual(thread["itemCount"], 1)
        held = inv.value("get_conversation_thread_detail", {"conversationId": conv})
        self.assertEqual(held["thread"]["id"], thread["id"])
        self.assertEqual([t["id"] for t in inv.value("list_task_threads")], [thread["id"]])

        # Hand it to ChatGPT: redacted preview, then delivery.
        preview = inv.value("prepare_handoff", {"payload": {
            "conversationId": conv, "targetSourceId": "chatgpt"}})
        self.assertEqual(preview["deliveryMode"], "web_inject")
        self.assertTrue(preview["isCrossBoundaryToCloud"])
        self.assertNotIn(SECRET, preview["payloadText"])
        self.assertIn("[REDACTED:", preview["payloadText"])
        text = preview["payloadText"] + "\n(edited by the user)"
        execute = {"payload": {
            "handoffId": preview["handoffId"], "fromConversationId": conv,
            "targetSourceId": "chatgpt", "payloadText": text, "desensitized": True,
            "previewConfirmed": True}}
        result = inv.value("execute_handoff", execute)
        self.assertEqual(result["launchNote"], "web_inject_launched")
        self.assertTrue(result["copiedToClipboard"])
        self.assertTrue(result["launchedTarget"])
        self.assertEqual(inv.error("execute_handoff", execute), "handoff_not_prepared")
        self.assertEqual(inv.close(), (0, ""))

        with open(os.path.join(self.logs, "clipboard")) as f:
            self.assertEqual(f.read(), text)
        with open(os.path.join(self.logs, "opened")) as f:
            opened = f.read().splitlines()
        self.assertEqual(len(opened), 1)
        match = re.fullmatch(r"https://chatgpt\.com/#quorvel_inject=(inj_[A-Za-z0-9_-]{32})",
                             opened[0])
        self.assertIsNotNone(match, opened)
        token = match.group(1)

        # The browser extension claims the text once.
        claimed = self.claim(token)
        self.assertEqual(claimed, {"ok": True, "found": True, "handoffId": preview["handoffId"],
                                   "targetSourceId": "chatgpt", "payloadText": text})
        self.assertEqual(self.claim(token), {"ok": True, "found": False})
        with sqlite3.connect(os.path.join(self.data, "quorvel.db")) as conn:
            self.assertEqual(conn.execute("SELECT count(*) FROM pending_injections").fetchone(),
                             (0,))
        conn.close()

        # The host's requests count as the extension's heartbeat.
        p = subprocess.run([INVOKE, "get_bootstrap_state"], capture_output=True, text=True,
                           env=self.env, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(json.loads(p.stdout)["extensionStatus"]["connectedRecently"])


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-invoke-")
        self.env = dict(os.environ, HOME=self.tmp.name,
                        QUORVEL_DATA_DIR=os.path.join(self.tmp.name, "data"))

    def tearDown(self):
        self.tmp.cleanup()

    def run_invoke(self, *args, stdin=""):
        return subprocess.run([INVOKE, *args], input=stdin, capture_output=True, text=True,
                              env=self.env, timeout=30)

    def test_one_command(self):
        cases = [
            (["list_task_threads"], 0, "[]\n", ""),
            (["list_conversations", '{"payload": {"limit": 1}}'], 0, "[]\n", ""),
            (["get_task_thread_detail", '{"threadId": "thr_000000000000"}'], 0, "null\n", ""),
            (["list_conversations", "{}"], 1, "",
             "invalid args `payload` for command `list_conversations`: "
             "command list_conversations missing required key payload\n"),
            (["List_task_threads"], 1, "", "command List_task_threads not found\n"),
            ([], 2, "", None),
            (["-", "extra"], 2, "", None),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                p = self.run_invoke(*args)
                self.assertEqual((p.returncode, p.stdout), (status, out), p.stderr)
                if err is not None:
                    self.assertEqual(p.stderr, err)

    def test_bad_lines_get_error_lines(self):
        lines = ['{"cmd": "list_task_threads"}', "not json", "[]", '{"args": {}}',
                 '{"cmd": "nope"}', "", '{"cmd": "get_memory_card", "args": {"conversationId": 1}}',
                 '{"cmd": "list_task_threads", "args": {}}']
        p = self.run_invoke("-", stdin="\n".join(lines) + "\n")
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        got = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual(len(got), 7, "one answer per request line, none for the blank one")
        self.assertEqual(got[0], {"ok": True, "value": []})
        for bad in got[1:4]:
            self.assertFalse(bad["ok"])
            self.assertTrue(bad["error"].startswith("invalid request line: "), bad)
        self.assertEqual(got[4], {"ok": False, "error": "command nope not found"})
        self.assertEqual(got[5]["error"], "invalid args `conversationId` for command "
                         "`get_memory_card`: invalid type: integer `1`, expected a string")
        self.assertEqual(got[6], {"ok": True, "value": []})


if __name__ == "__main__":
    INVOKE, NMH = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
