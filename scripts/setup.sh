#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the peers need (root only; skipped
# for packages already present so repeated runs cost nothing).
set -euo pipefail
# clang's libFuzzer and sanitizer runtimes (the fuzz stage) are in libclang-rt-dev, which clang
# only recommends: it is named here because recommends are not installed.
want=(cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config
      python3 curl wget aria2 nginx-light libssl-dev openssl ca-certificates tinyproxy microsocks squid dante-server bc
      iproute2 nftables wrk vde2 gnuplot-nox
      media-types chromium
      "$@")
missing=()
for p in "${want[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The browser test drives Debian's chromium with puppeteer-core from npm (no browser is
# downloaded: the package only speaks the DevTools protocol). Skipped without npm.
browser_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
if command -v npm >/dev/null 2>&1 && [ -f "$browser_dir/package.json" ] &&
   [ ! -d "$browser_dir/node_modules/puppeteer-core" ]; then
  echo "setup: installing the browser test's npm packages"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null) ||
    echo "setup: npm could not install the browser test's packages; that test will be skipped" >&2
fi
