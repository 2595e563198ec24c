#!/usr/bin/env python3
"""Tests of check_layers.py on small source trees."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check_layers.py"


def check(files):
    """Runs the check on a tree of `files` (path -> text); status and output."""
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        run = subprocess.run([sys.executable, str(SCRIPT), str(src)],
                             capture_output=True, text=True, check=False)
        return run.returncode, run.stdout


class CheckLayers(unittest.TestCase):
    def test_includes_down_and_within_a_folder_pass(self):
        status, _ = check({
            "base/error.h": "#pragma once\n",
            "store/db.h": '#include "base/error.h"\n#include "redact/redact.h"\n',
            "store/db.cc": '#include "store/db.h"\n#include <vector>\n',
            "clients/config_edit.cc": '#include "sources/source_paths.h"\n',
        })
        self.assertEqual(status, 0)

    def test_each_offence_is_named_with_file_and_line(self):
        cases = [
            ("upward", "store/snapshot_store.cc", '#include <string>\n#include "handoff/pack.h"\n',
             'store/snapshot_store.cc:2: #include "handoff/pack.h" runs from store/ to handoff/'),
            ("sideways", "handoff/pack.cc", '#include "sources/jsonl.h"\n',
             'handoff/pack.cc:1: #include "sources/jsonl.h" runs from handoff/ to sources/'),
            ("bottom", "base/json.cc", '  #  include "redact/redact.h"\n',
             'base/json.cc:1: #include "redact/redact.h" runs from base/ to redact/'),
            ("bare name", "store/db.cc", '#include "db.h"\n',
             'store/db.cc:1: #include "db.h" does not name a folder'),
            ("unknown folder", "store/db.cc", '#include "util/db.h"\n',
             'store/db.cc:1: #include "util/db.h" does not name a folder'),
            ("outside the folders", "loose.cc", '#include "base/error.h"\n',
             "loose.cc: not in one of the folders"),
            ("folder not listed", "util/x.h", "",
             "util/x.h: not in one of the folders"),
        ]
        for label, name, text, expected in cases:
            with self.subTest(label):
                status, out = check({name: text})
                self.assertEqual(status, 1)
                self.assertIn(expected, out)

    def test_every_offence_of_a_tree_is_reported(self):
        status, out = check({
            "store/a.cc": '#include "handoff/pack.h"\n#include "clients/mcp_config.h"\n',
            "redact/b.cc": '#include "store/db.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(len(out.splitlines()), 3)


if __name__ == "__main__":
    unittest.main()
