#!/usr/bin/env bash
# Starts the main job of a build: the desktop application once it is built,
# else the scan tool.
set -euo pipefail
build="${1:-build/release}"
if [[ -x "$build/apps/desktop/native/quorvel-desktop" ]]; then
  exec "$build/apps/desktop/native/quorvel-desktop"
fi
exec "$build/tools/quorvel-scan"
