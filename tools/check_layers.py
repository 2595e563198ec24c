#!/usr/bin/env python3
"""Checks that core/src keeps to its folders: includes and namespaces.

core/src holds one folder per concern and is the one include root, so every
include of the library's own headers names its folder ("store/db.h"). A
folder's files include their own folder and the folders it builds on, listed
below; any other include of the library (another folder, a bare name, a
folder that is not listed) is reported with its file and line.

Each folder is also a namespace: a header in store/ opens quorvel::store, so a
reader who meets store::QuorvelDb knows where to look. Every header opens its
folder's namespace, and every named namespace it opens lies within it (a
nested name such as quorvel::store::detail is fine); its enclosing names may
be opened one at a time (namespace quorvel { namespace store {) as long as
nothing is declared in them directly. Anonymous namespaces and aliases are
free. Any other opening is reported with its file and line, and a header that
opens no namespace of its own is reported by name. Either kind fails the check.

Usage: check_layers.py [SRC]   (SRC defaults to core/src beside this script)
"""

import pathlib
import re
import sys

# Each folder and the folders it builds on, from the bottom up. The clients
# edit files in the agents' own folders, which the sources know, and stamp
# them as the scanner does, so they build on the sources too.
LAYERS = {
    "base": (),
    "redact": ("base",),
    "store": ("redact", "base"),
    "sources": ("store", "redact", "base"),
    "handoff": ("store", "redact", "base"),
    "clients": ("sources", "store", "redact", "base"),
}

# The namespace that holds every folder's.
ROOT = "quorvel"

# Headers that open another namespace than their folder's, and why.
NAMESPACE_EXCEPTIONS = {
    # The errors and results every folder speaks in stay at the top, as
    # LevelDB keeps its Status.
    "base/error.h": ROOT,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SUFFIXES = (".h", ".cc")

# The pieces of C++ that matter to namespaces. Comments, string and character
# literals and preprocessor lines are matched whole so that nothing inside
# them reads as code.
TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<directive>\#(?:\\\n|[^\n])*)
  | (?P<literal>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)"
               |(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"
               |(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+'
               |\.?\d(?:[eEpP][+-]|'?[\w.])*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<other>::|.)
""", re.VERBOSE | re.DOTALL)
SKIPPED = ("space", "comment", "directive")


def tokens(text):
    """Yields (token, kind, line) for each token of the code of a C++ source."""
    line = 1
    for match in TOKEN.finditer(text):
        if match.lastgroup not in SKIPPED:
            yield match.group(), match.lastgroup, line
        line += match.group().count("\n")


def source_files(src):
    """Yields (path, folder) for each file in core/src, folder None outside."""
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SUFFIXES:
            continue
        rel = path.relative_to(src)
        yield path, rel.parts[0] if len(rel.parts) == 2 else None


def include_offences(src):
    """Yields one line per include that breaks the layering."""
    for path, folder in source_files(src):
        rel = path.relative_to(src)
        if folder not in LAYERS:
            yield f"{rel}: not in one of the folders {', '.join(LAYERS)}"
            continue
        allowed = (folder,) + LAYERS[folder]
        lines = path.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            parts = target.split("/")
            if len(parts) != 2 or parts[0] not in LAYERS:
                yield (f'{rel}:{number}: #include "{target}" does not name a folder '
                       f"of {src.name}/ (write it as folder/{parts[-1]})")
            elif parts[0] not in allowed:
                yield (f'{rel}:{number}: #include "{target}" runs from {folder}/ to '
                       f"{parts[0]}/; {folder}/ includes only {', '.join(allowed)}")


class Opening:
    """A named namespace opened in a source: its full name and line, whether
    anything but namespaces is declared in it directly, and the named
    namespace it is opened in (None at file scope)."""

    def __init__(self, path, line, parent):
        self.path = path
        self.line = line
        self.parent = parent
        self.declares = False

    def name(self):
        return "::".join(self.path)


def opened_namespace(toks, i):
    """The name parts and the index after "{" when toks[i] starts a
    namespace opening ("namespace a::b {", "inline namespace v1 {",
    "namespace {"); None for an alias, a using-directive or any other token."""
    if toks[i][0] == "inline":
        i += 1
    if i >= len(toks) or toks[i][0] != "namespace":
        return None
    parts = []
    i += 1
    while i < len(toks) and (toks[i][0] == "::" or toks[i][1] == "word"):
        if toks[i][0] not in ("::", "inline"):
            parts.append(toks[i][0])
        i += 1
    if i < len(toks) and toks[i][0] == "{":
        return parts, i + 1
    return None


def namespace_openings(text):
    """The named namespaces a source opens, in order. An anonymous namespace
    opens no name: what it holds counts as held by the one around it."""
    openings = []
    # One entry per open brace: the enclosing name, the opening whose direct
    # contents it holds (None inside a class, function or initializer), and
    # the nearest named opening around it.
    stack = []
    toks = list(tokens(text))
    i = 0
    while i < len(toks):
        token, _, line = toks[i]
        path, holder, around = stack[-1] if stack else ((), None, None)
        opened = opened_namespace(toks, i)
        if opened:
            parts, i = opened
            if parts:
                holder = Opening(path + tuple(parts), line, around)
                openings.append(holder)
                path, around = holder.path, holder
            stack.append((path, holder, around))
            continue
        if token == "}":
            if stack:
                stack.pop()
        else:
            if holder:
                holder.declares = True
            if token == "{":
                stack.append((path, None, around))
        i += 1
    return openings


def within(path, outer):
    """Whether namespace `path` is `outer` or nested in it."""
    return path[:len(outer)] == outer


def fits(path, target):
    """Whether namespace `path` is `target`, inside it or encloses it."""
    return within(path, target) or within(target, path)


def namespace_offences(src):
    """Yields one line per header whose namespaces are not its folder's."""
    for path, folder in source_files(src):
        if folder not in LAYERS or path.suffix != ".h":
            continue
        rel = path.relative_to(src).as_posix()
        if rel in NAMESPACE_EXCEPTIONS:
            expected = NAMESPACE_EXCEPTIONS[rel]
            rule = f"{rel} opens {expected}"
        else:
            expected = f"{ROOT}::{folder}"
            rule = f"headers in {folder}/ open {expected}"
        target = tuple(expected.split("::"))
        opens_target = False
        found = []
        for opening in namespace_openings(path.read_text(encoding="utf-8")):
            if within(opening.path, target):
                opens_target = True
            elif within(target, opening.path):
                if opening.declares:
                    found.append(f"{rel}:{opening.line}: opens namespace "
                                 f"{opening.name()} and declares in it; {rule}")
            elif opening.parent is None or fits(opening.parent.path, target):
                # Only the outermost wrong opening is named, not those inside.
                found.append(f"{rel}:{opening.line}: opens namespace "
                             f"{opening.name()}; {rule}")
        if not opens_target and not found:
            found.append(f"{rel}: does not open {expected}")
        yield from found


def main(argv):
    default = pathlib.Path(__file__).resolve().parent.parent / "core" / "src"
    src = pathlib.Path(argv[1]) if len(argv) > 1 else default
    if not src.is_dir():
        print(f"{src}: no such folder", file=sys.stderr)
        return 2
    includes = list(include_offences(src))
    namespaces = list(namespace_offences(src))
    for line in includes + namespaces:
        print(line)
    if includes or namespaces:
        print(f"{len(includes)} include(s) across the layers and "
              f"{len(namespaces)} namespace offence(s) in the headers of {src}",
              file=sys.stderr)
        return 1
    print(f"{src}: every include stays within its folder's layers and every "
          "header opens its folder's namespace")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
