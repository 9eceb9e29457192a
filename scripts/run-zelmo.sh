#!/usr/bin/env bash
# Installs what is missing, builds, and runs zelmo on port 8080 (or $PORT).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target zelmo
exec ./build/src/zelmo/zelmo
