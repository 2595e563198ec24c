#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Idempotent: packages already present are skipped; `apt-get update` runs
# at most once, and only when something is missing. With
# QUORVEL_SETUP_RUN=1 only what building and running the programs needs:
# no test frameworks, no test browser, no real peers of the tests.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libre2-dev libzstd-dev zstd
  librust-blake3-dev b3sum
  libsodium-dev libsimdjson-dev libtomlplusplus-dev
  libbrotli-dev brotli libfmt-dev
  libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus fonts-noto-cjk
  nodejs npm
)
test_debian_packages=(libgtest-dev libgmock-dev chromium)
npm_dirs=(apps/desktop/web)
if [[ "${QUORVEL_SETUP_RUN:-0}" != 1 ]]; then
  debian_packages+=("${test_debian_packages[@]}")
  npm_dirs+=(tests/peers tests/e2e tests/nmh)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for pkg in "${debian_packages[@]}"; do
  installed "$pkg" && continue
  # node/npm may come from outside Debian; accept any working install.
  case "$pkg" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  missing+=("$pkg")
done

# The fuzzing toolchain, only when asked for.
if [[ "${QUORVEL_SETUP_FUZZ:-0}" == 1 ]]; then
  for pkg in clang-19 libclang-rt-19-dev; do
    installed "$pkg" || missing+=("$pkg")
  done
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, from each lockfile: the web page and the real peers the
# end-to-end tests talk to.
for dir in "${npm_dirs[@]}"; do
  pkg="$here/$dir"
  [[ -f "$pkg/package-lock.json" ]] || continue
  if [[ ! -d "$pkg/node_modules" || "$pkg/package-lock.json" -nt "$pkg/node_modules/.package-lock.json" ]]; then
    echo "setup: npm ci in $dir"
    (cd "$pkg" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
