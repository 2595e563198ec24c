#!/usr/bin/env bash
# Installs the programs of a build into a prefix, and removes them again.
#
#   tools/install.sh install BIN_DIR PREFIX
#   tools/install.sh uninstall PREFIX
#
# install copies quorvel-desktop, quorvel-mcp, quorvel-nmh, quorvel-scan and
# quorvel-invoke from BIN_DIR into PREFIX/bin, the desktop entry
# com.quorvel.desktop.desktop (starting PREFIX/bin/quorvel-desktop) into
# PREFIX/share/applications and the application icon into
# PREFIX/share/icons/hicolor/scalable/apps. Every file and every folder it
# creates is recorded, relative to PREFIX, in PREFIX/share/quorvel/installed-files.
#
# uninstall first has the installed quorvel-invoke take out what the programs
# wrote into other programs' files and that starts a program inside PREFIX:
# the agents' quorvel_handoff entries and the browsers' host manifests, each
# after a backup in mcp-backups beside the store, and the start-at-login
# entry (start at login is switched off), printing each one and each
# backup; entries naming other copies of the programs stay. It needs no
# store, creates none and neither fills in nor upgrades one (a store that is
# not current is left as it was). When it names a file it could not read,
# parse or change, everything else is taken out, but the programs stay and
# the uninstall fails: what was left may still start them, and the
# installed quorvel-invoke is what finishes the job once those files are
# mended or emptied by hand. Otherwise it removes exactly the recorded files, then
# those folders that are left empty, then the record. Installing again
# first removes the earlier installation's files (its entries stay valid);
# a file in the way that no installation recorded is left alone and the
# install stops.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
programs=(quorvel-desktop quorvel-mcp quorvel-nmh quorvel-scan quorvel-invoke)
app_id=com.quorvel.desktop
icon_src="$here/apps/desktop/native/data/$app_id.svg"
record_rel=share/quorvel/installed-files

die() {
  echo "install: $*" >&2
  exit 1
}

# An absolute prefix, symbolic links kept as written.
absolute_prefix() {
  [[ -n "$1" ]] || die "empty PREFIX"
  [[ "$1" != *$'\n'* ]] || die "PREFIX holds a line break"
  realpath -ms -- "$1"
}

# The value of an Exec key that runs one program with no arguments: the
# path quoted, with " ` $ \ escaped inside the quotes, every backslash then
# doubled for the key's string escaping, and % doubled.
exec_value() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
}

# Takes out the entries, manifests and start-at-login entry that start a
# program in PREFIX, through the installed programs' own removal.
take_out_entries() {
  local prefix="$1" invoke="$1/bin/quorvel-invoke"
  if [[ ! -x "$invoke" ]]; then
    echo "uninstall: $invoke is missing: agents' entries, browser manifests and the start-at-login entry naming $prefix are left as they are"
    return 0
  fi
  if ! "$invoke" --remove-entries-within "$prefix"; then
    echo "uninstall: incomplete: the programs stay in $prefix/bin, since what is named above may still start them; mend those files or take it out by hand as said, then uninstall again" >&2
    exit 1
  fi
}

# Removes the recorded files of the installation in PREFIX.
remove_files() {
  local prefix="$1" record="$1/$record_rel"
  local kind rel dirs=()
  while IFS=' ' read -r kind rel; do
    case "$kind" in
      file) [[ "$rel" == "$record_rel" ]] || rm -f -- "$prefix/$rel" ;;
      dir) dirs+=("$rel") ;;
    esac
  done <"$record"
  rm -f -- "$record"
  local i
  for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
    if [[ "${dirs[i]}" == . ]]; then
      rmdir -- "$prefix" 2>/dev/null || true
    else
      rmdir -- "$prefix/${dirs[i]}" 2>/dev/null || true
    fi
  done
}

uninstall() {
  local prefix
  prefix="$(absolute_prefix "$1")"
  if [[ ! -f "$prefix/$record_rel" ]]; then
    echo "uninstall: nothing installed in $prefix"
    return 0
  fi
  take_out_entries "$prefix"
  remove_files "$prefix"
  echo "uninstall: removed Quorvel from $prefix"
}

# Creates PREFIX/REL and its missing parents, recording each one made.
make_dir() {
  local prefix="$1" rel="$2" path="$1" part
  if [[ ! -d "$prefix" ]]; then
    mkdir -p -- "$prefix"
    created_dirs+=(.)
  fi
  IFS=/ read -ra parts <<<"$rel"
  local sub=""
  for part in "${parts[@]}"; do
    sub="${sub:+$sub/}$part"
    path="$prefix/$sub"
    if [[ ! -d "$path" ]]; then
      mkdir -- "$path"
      created_dirs+=("$sub")
    fi
  done
}

install_all() {
  local bin_dir="$1" prefix
  prefix="$(absolute_prefix "$2")"
  local p
  for p in "${programs[@]}"; do
    [[ -x "$bin_dir/$p" ]] || die "$bin_dir/$p is missing: build the programs first"
  done
  [[ -f "$prefix/$record_rel" ]] && remove_files "$prefix"

  local files=()
  for p in "${programs[@]}"; do files+=("bin/$p"); done
  files+=("share/applications/$app_id.desktop" "share/icons/hicolor/scalable/apps/$app_id.svg" "$record_rel")
  local rel
  for rel in "${files[@]}"; do
    [[ -e "$prefix/$rel" || -L "$prefix/$rel" ]] &&
      die "$prefix/$rel is in the way and was not installed here: move it away first"
  done

  created_dirs=()
  local dir
  for rel in "${files[@]}"; do
    dir="$(dirname -- "$rel")"
    make_dir "$prefix" "$dir"
  done
  {
    for dir in "${created_dirs[@]}"; do echo "dir $dir"; done
    for rel in "${files[@]}"; do echo "file $rel"; done
  } >"$prefix/$record_rel"

  for p in "${programs[@]}"; do install -m 0755 -- "$bin_dir/$p" "$prefix/bin/$p"; done
  install -m 0644 -- "$icon_src" "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg"
  local desktop="$prefix/bin/quorvel-desktop"
  local try_exec="${desktop//\\/\\\\}"
  cat >"$prefix/share/applications/$app_id.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Version=1.5
Name=Quorvel
GenericName=AI conversation store
Comment=Your conversations with AI coding agents, gathered and searchable on this machine
TryExec=$try_exec
Exec=$(exec_value "$desktop")
Icon=$app_id
Terminal=false
Categories=Development;Utility;
StartupNotify=true
StartupWMClass=quorvel-desktop
ENTRY
  chmod 0644 "$prefix/share/applications/$app_id.desktop"
  echo "install: Quorvel installed in $prefix (programs in $prefix/bin)"
}

case "${1:-}" in
  install)
    [[ $# -eq 3 ]] || die "usage: tools/install.sh install BIN_DIR PREFIX"
    install_all "$2" "$3"
    ;;
  uninstall)
    [[ $# -eq 2 ]] || die "usage: tools/install.sh uninstall PREFIX"
    uninstall "$2"
    ;;
  *) die "usage: tools/install.sh install BIN_DIR PREFIX | uninstall PREFIX" ;;
esac
