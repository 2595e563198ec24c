#!/usr/bin/env python3
"""Byte-exact tests of the quorvel-nmh program over its real pipes.

Usage: frame_driver.py PATH_TO_QUORVEL_NMH

Each test starts the program as a browser would (standard input and output
as pipes, optionally extra arguments), writes frames, and checks the exact
reply bytes, the exit status and that nothing reaches standard error.
"""

import json
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST = None  # set from the command line
MAX_FRAME = 1048576
PONG = b'{"appVersion":"0.2.0","enabledCloudSources":[],"locale":"zh-CN","ok":true}'
INVALID_FRAME = b'{"error":"invalid_frame","ok":false}'
INVALID_REQUEST = b'{"error":"invalid_request","ok":false}'
PING = b'{"action":"ping"}'


def frame(body: bytes) -> bytes:
    return struct.pack("=I", len(body)) + body


def padded_ping(size: int) -> bytes:
    """A ping body of exactly `size` bytes."""
    head, tail = b'{"action":"ping","pad":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def replies(data: bytes) -> list:
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack("=I", data[pos : pos + 4])
        out.append(data[pos + 4 : pos + 4 + n])
        pos += 4 + n
    assert pos == len(data), "output ends inside a frame"
    return out


class HostCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-nmh-")
        self.db = os.path.join(self.dir.name, "quorvel.db")

    def tearDown(self):
        self.dir.cleanup()

    def env(self, **extra):
        env = dict(os.environ)
        env.update(extra)
        return env

    def run_host(self, data: bytes, args=None, env=None):
        args = ["--db", self.db] if args is None else args
        p = subprocess.run([HOST, *args], input=data, capture_output=True, timeout=30,
                           env=env or self.env())
        return p

    def exchange(self, data: bytes, args=None, env=None) -> list:
        """Runs one session; expects status 0 and a silent standard error."""
        p = self.run_host(data, args, env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, b"")
        return replies(p.stdout)

    def sql(self, statement, params=()):
        with sqlite3.connect(self.db) as conn:
            rows = conn.execute(statement, params).fetchall()
        conn.close()
        return rows

    def create_store(self):
        self.assertEqual(self.exchange(frame(PING)), [PONG])


class Framing(HostCase):
    def test_exact_reply_bytes(self):
        p = self.run_host(frame(PING) + b"\x00")
        self.assertEqual(p.stdout, struct.pack("=I", len(PONG)) + PONG
                         + b"\x24\x00\x00\x00" + INVALID_FRAME)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_end_of_input_and_cut_frames(self):
        cases = [
            (b"", []),
            (b"\x05", [INVALID_FRAME]),
            (b"\x05\x00", [INVALID_FRAME]),
            (b"\x05\x00\x00", [INVALID_FRAME]),
            (b"\x00\x00\x00\x00" + frame(PING), [INVALID_FRAME]),
            (struct.pack("=I", 10) + b"{}", [INVALID_FRAME]),
            (frame(PING) + frame(PING)[:-1], [PONG, INVALID_FRAME]),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:12]):
                self.assertEqual(self.exchange(data), expected)

    def test_one_mebibyte_edges(self):
        self.assertEqual(self.exchange(frame(padded_ping(MAX_FRAME)) + frame(PING)), [PONG, PONG])
        # A length over the limit ends the session before its body is read.
        over = struct.pack("=I", MAX_FRAME + 1) + padded_ping(MAX_FRAME + 1) + frame(PING)
        self.assertEqual(self.exchange(over), [INVALID_FRAME])

    def test_undecodable_bodies_are_answered_and_serving_goes_on(self):
        bodies = [b"nope", b'{"action":"ping"} x', b"\xef\xbb\xbf" + PING, b"[]",
                  b'{"action":"ping","action":"ping"}', b'{"action":"ping","x":"\xff"}']
        data = b"".join(frame(b) for b in bodies) + frame(b' \n["ping"]\t')
        self.assertEqual(self.exchange(data), [INVALID_REQUEST] * len(bodies) + [PONG])

    def test_merged_and_split_writes(self):
        self.create_store()
        with subprocess.Popen([HOST, "--db", self.db], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            # Two frames in one write.
            proc.stdin.write(frame(PING) + frame(b'["ping"]'))
            proc.stdin.flush()
            self.assertEqual(self.read_reply(proc), PONG)
            self.assertEqual(self.read_reply(proc), PONG)
            # One frame written a byte at a time: answered once it is whole.
            for byte in frame(PING):
                proc.stdin.write(bytes([byte]))
                proc.stdin.flush()
                time.sleep(0.002)
            self.assertEqual(self.read_reply(proc), PONG)
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
            self.assertEqual(proc.stdout.read(), b"")
            self.assertEqual(proc.stderr.read(), b"")

    @staticmethod
    def read_reply(proc) -> bytes:
        (n,) = struct.unpack("=I", proc.stdout.read(4))
        return proc.stdout.read(n)

    def test_closed_output_ends_quietly(self):
        with subprocess.Popen([HOST, "--db", self.db], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            proc.stdout.close()
            proc.stdin.write(frame(PING) * 3)
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)  # not ended by SIGPIPE
            self.assertEqual(proc.stderr.read(), b"")


class CommandLine(HostCase):
    def test_missing_db_value(self):
        for args in (["--db"], ["chrome-extension://abc/", "--db"]):
            p = self.run_host(frame(PING), args)
            self.assertEqual((p.returncode, p.stdout, p.stderr),
                             (2, b"", b"quorvel-nmh: missing --db value\n"))

    def test_first_db_wins_and_browser_arguments_are_ignored(self):
        other = os.path.join(self.dir.name, "other.db")
        args = ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0",
                "--db", self.db, "--db", other]
        self.assertEqual(self.exchange(frame(PING), args), [PONG])
        self.assertTrue(os.path.exists(self.db))
        self.assertFalse(os.path.exists(other))

    def test_default_path_from_data_dir(self):
        data_dir = os.path.join(self.dir.name, "data")
        env = self.env(QUORVEL_DATA_DIR=" " + data_dir + " ")
        self.assertEqual(self.exchange(frame(PING), ["chrome-extension://x/"], env), [PONG])
        self.assertTrue(os.path.isfile(os.path.join(data_dir, "quorvel.db")))

    def test_failed_open_answers_storage_error(self):
        blocker = os.path.join(self.dir.name, "file")
        open(blocker, "w").close()
        args = ["--db", os.path.join(blocker, "sub", "quorvel.db")]
        batch = json.dumps({"action": "sync_recent_batch", "conversations": list(range(25))})
        got = self.exchange(frame(PING) + frame(batch.encode()) + frame(b"{}") + b"\x01",
                            args)
        self.assertEqual(len(got), 4)
        error = json.loads(got[0])
        self.assertEqual(sorted(error), ["error", "message", "ok"])
        self.assertEqual((error["ok"], error["error"]), (False, "storage_error"))
        self.assertTrue(error["message"])
        self.assertEqual(json.loads(got[1]), dict(error, failedCount=20, storedCount=0,
                                                  skippedCount=5))
        self.assertEqual(got[2:], [INVALID_REQUEST, INVALID_FRAME])


class Store(HostCase):
    def test_registered_extension_refuses_other_callers(self):
        self.create_store()
        self.sql("INSERT INTO settings VALUES ('chrome_extension_id', '\"goodid\"', 0)")
        self.sql("DELETE FROM settings WHERE key = 'extension_last_heartbeat_at'")
        refused = b'{"error":"origin_not_allowed","ok":false}'
        got = self.exchange(frame(PING) * 2, ["chrome-extension://badid/", "--db", self.db])
        self.assertEqual(got, [refused, refused])
        self.assertEqual(self.sql("SELECT count(*) FROM settings WHERE key = "
                                  "'extension_last_heartbeat_at'"), [(0,)])
        self.assertEqual(self.exchange(frame(PING), ["chrome-extension://goodid/", "--db",
                                                     self.db]), [PONG])

    def insert_injection(self, token, payload, expires_at=2**62):
        self.sql("INSERT INTO pending_injections VALUES (?, 'hf_0123456789', 'claude', ?, 0, ?, "
                 "NULL)", (token, payload, expires_at))

    @staticmethod
    def claim(token):
        return frame(json.dumps({"action": "claim_injection", "token": token,
                                 "targetSourceId": "claude"}).encode())

    def test_claim_replies_at_the_one_mebibyte_ceiling(self):
        self.create_store()
        overhead = len(b'{"found":true,"handoffId":"hf_0123456789","ok":true,"payloadText":"",'
                       b'"targetSourceId":"claude"}')
        fits = "p" * (MAX_FRAME - overhead)
        self.insert_injection("inj_fits", fits)
        self.insert_injection("inj_huge", fits + "p")
        got = self.exchange(self.claim("inj_huge") + self.claim("inj_fits") + frame(PING))
        self.assertEqual(got[0], b'{"error":"response_too_large","ok":false}')
        self.assertEqual(len(got[1]), MAX_FRAME)
        self.assertEqual(json.loads(got[1])["payloadText"], fits)
        self.assertEqual(got[2], PONG)
        self.assertEqual(self.sql("SELECT token FROM pending_injections"), [("inj_huge",)])

    def test_claim_once_between_two_processes(self):
        self.create_store()
        tokens = ["inj_race_%d" % i for i in range(20)]
        for t in tokens:
            self.insert_injection(t, "text of " + t)
        procs = [subprocess.Popen([HOST, "--db", self.db], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(2)]
        data = b"".join(self.claim(t) for t in tokens)
        outputs = [None, None]

        def talk(i):
            outputs[i] = procs[i].communicate(data, timeout=30)

        threads = [threading.Thread(target=talk, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        found = [[json.loads(r)["found"] for r in replies(out)] for out, _ in outputs]
        for i in range(2):
            self.assertEqual(procs[i].returncode, 0)
            self.assertEqual(outputs[i][1], b"")
        for k, token in enumerate(tokens):
            self.assertEqual(found[0][k] + found[1][k], 1, token)
        self.assertEqual(self.sql("SELECT count(*) FROM pending_injections"), [(0,)])

    def test_expired_chunks_are_purged_at_start(self):
        self.create_store()
        self.sql("INSERT INTO pending_cloud_chunks VALUES ('old', 0, 2, 'chatgpt', 'e', 't', NULL, "
                 "NULL, 0, '[]', 2, 0)")
        self.sql("INSERT INTO pending_cloud_chunks VALUES ('new', 0, 2, 'chatgpt', 'e', 't', NULL, "
                 "NULL, 0, '[]', 2, ?)", (int(time.time() * 1000),))
        self.assertEqual(self.exchange(b""), [])
        self.assertEqual(self.sql("SELECT transfer_id FROM pending_cloud_chunks"), [("new",)])


if __name__ == "__main__":
    HOST = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
