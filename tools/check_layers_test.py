#!/usr/bin/env python3
"""Tests of check_layers.py on small source trees."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check_layers.py"


def run_check(files):
    """Runs the check on a tree of `files` (path -> text)."""
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), str(src)],
                              capture_output=True, text=True, check=False)


def check(files):
    """The status and output of the check on a tree of `files`."""
    run = run_check(files)
    return run.returncode, run.stdout


class CheckLayers(unittest.TestCase):
    def test_includes_down_and_within_a_folder_pass(self):
        status, _ = check({
            "base/error.h": "#pragma once\nnamespace quorvel {}\n",
            "store/db.h": ('#include "base/error.h"\n#include "redact/redact.h"\n'
                           "namespace quorvel::store {}\n"),
            "store/db.cc": '#include "store/db.h"\n#include <vector>\n',
            "clients/config_edit.cc": '#include "sources/source_paths.h"\n',
        })
        self.assertEqual(status, 0)

    def test_each_offence_is_named_with_file_and_line(self):
        cases = [
            ("upward", "store/context_reads.cc", '#include <string>\n#include "handoff/pack.h"\n',
             'store/context_reads.cc:2: #include "handoff/pack.h" runs from store/ to handoff/'),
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

    def test_headers_that_open_their_folders_namespace_pass(self):
        cases = [
            ("one line", "store/db.h",
             "#pragma once\nnamespace quorvel::store {\nclass QuorvelDb;\n}\n"),
            ("one name at a time", "store/db.h",
             "namespace quorvel {\nnamespace store {\nclass QuorvelDb;\n}  // namespace store\n"
             "}  // namespace quorvel\n"),
            ("nested name", "clients/mcp_config.h",
             "namespace quorvel::clients::mcp_config {\nint edit();\n}\n"
             "namespace quorvel::clients {\nnamespace detail {\nint f();\n}\n}\n"),
            ("inline namespace", "redact/redact.h",
             "namespace quorvel::redact {\ninline namespace v1 {\nint redact();\n}\n}\n"),
            ("anonymous namespace", "handoff/pack.h",
             "namespace quorvel::handoff {\nnamespace {\nint helper();\n}\n}\n"),
            ("the vocabulary of errors", "base/error.h",
             "namespace quorvel {\nclass Error;\ntemplate <typename T> class Result;\n}\n"),
            ("aliases and using", "sources/jsonl.h",
             "namespace fs = std::filesystem;\nnamespace quorvel::sources {\n"
             "namespace json = quorvel::base::json;\nusing namespace std::chrono;\n}\n"),
            ("comments, literals and directives", "store/ids.h",
             "// namespace quorvel::other {\n/* namespace quorvel::db {\n}\n*/\n"
             "#define KEEP namespace quorvel::db {\n"
             "namespace quorvel::store {\n"
             'const char* k = "} namespace db { \\" }";\n'
             'const char* r = R"x(" } namespace db { ")x";\n'
             "int n = 1'000; char close = '}';\nnamespace detail {}\n}\n"),
            ("sources are not checked", "store/db.cc",
             "namespace quorvel::db {\nint x;\n}\n"),
        ]
        for label, name, text in cases:
            with self.subTest(label):
                status, out = check({name: text})
                self.assertEqual(status, 0, out)

    def test_each_namespace_offence_is_named_with_file_and_line(self):
        cases = [
            ("another folder's", "base/safe_open.h",
             "#pragma once\n\nnamespace quorvel::sources {\nint open_nofollow();\n}\n",
             "base/safe_open.h:3: opens namespace quorvel::sources; "
             "headers in base/ open quorvel::base"),
            ("only the top", "store/model.h",
             "namespace quorvel {\nstruct Settings;\n}\n",
             "store/model.h:1: opens namespace quorvel and declares in it; "
             "headers in store/ open quorvel::store"),
            ("the top beside the folder's", "store/ingest.h",
             "namespace quorvel {\nnamespace store {\n}\nstruct Stray;\n}\n",
             "store/ingest.h:1: opens namespace quorvel and declares in it; "
             "headers in store/ open quorvel::store"),
            ("the exception is for error.h alone", "base/result.h",
             "namespace quorvel {\ntemplate <typename T> class Result;\n}\n",
             "base/result.h:1: opens namespace quorvel and declares in it; "
             "headers in base/ open quorvel::base"),
            ("none", "handoff/pack.h",
             "#pragma once\n// namespace quorvel::handoff {\nint budget();\n",
             "handoff/pack.h: does not open quorvel::handoff"),
            ("nested wrong", "store/ids.h",
             "namespace quorvel {\nnamespace store {\n}\nnamespace db {\nint x;\n}\n}\n",
             "store/ids.h:4: opens namespace quorvel::db; "
             "headers in store/ open quorvel::store"),
            ("only the outermost wrong one", "store/ids.h",
             "namespace quorvel::store {}\nnamespace quorvel::db {\nnamespace detail {\n}\n}\n",
             "store/ids.h:2: opens namespace quorvel::db; "
             "headers in store/ open quorvel::store"),
            ("a library's namespace", "store/ids.h",
             "namespace quorvel::store {}\n"
             "namespace std {\ntemplate <> struct hash<quorvel::store::Id>;\n}\n",
             "store/ids.h:2: opens namespace std; headers in store/ open quorvel::store"),
        ]
        for label, name, text, expected in cases:
            with self.subTest(label):
                status, out = check({name: text})
                self.assertEqual((status, out.splitlines()), (1, [expected]))

    def test_the_summary_counts_both_kinds(self):
        run = run_check({
            "store/a.cc": '#include "handoff/pack.h"\n',
            "store/a.h": "namespace quorvel::db {}\n",
            "store/b.h": "",
        })
        self.assertEqual(run.returncode, 1)
        self.assertEqual(len(run.stdout.splitlines()), 3)
        self.assertIn("1 include(s) across the layers and 2 namespace offence(s)", run.stderr)


if __name__ == "__main__":
    unittest.main()
