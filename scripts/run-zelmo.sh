#!/usr/bin/env bash
# Installs what is missing, builds, and runs zelmo on port 8080 (or $PORT),
# keeping its tables in data/zelmo.db (or $ZELMO_DB; set it empty to keep
# them in memory only).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target zelmo
mkdir -p data
export ZELMO_DB="${ZELMO_DB-data/zelmo.db}"
exec ./build/src/zelmo/zelmo
