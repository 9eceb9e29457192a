#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, skipping whatever is
# already there. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libmozjs-102-dev libcurl4-openssl-dev libre2-dev ca-certificates
  libgtest-dev libsqlite3-dev
)
if [[ "${1:-}" == "--test" ]]; then
  apt_packages+=(chromium clang-14)
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  [[ "${1:-}" == "--test" ]] && missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" ]] && [[ -f package.json ]]; then
  if [[ ! -d node_modules/playwright-core ]]; then
    # Only the driver library: the browser is Debian's chromium.
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
fi
