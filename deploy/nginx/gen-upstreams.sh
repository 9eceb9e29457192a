#!/usr/bin/env bash
# Writes the parts of the nginx configuration that depend on the instances,
# for deploy/nginx/zelmo.conf to include:
#
#   OUTDIR/zelmo-upstreams.conf  (http level) one upstream per instance, one
#                                round-robin upstream over all of them, and
#                                the maps from a table id to its upstream
#   OUTDIR/zelmo-server.conf     (server level) the listen address, the
#                                static root and one health and one metrics
#                                location per instance
#
# Usage: gen-upstreams.sh [-l LISTEN] [-s STATIC_DIR] OUTDIR HOST:PORT...
#   The n-th HOST:PORT (counting from 0) must be the zelmo started with
#   ZELMO_INSTANCE=n and ZELMO_INSTANCES=<number of addresses>.
#   LISTEN defaults to 127.0.0.1:8080, STATIC_DIR to the repository's
#   web/static.
#
# Routing rule (the same as src/common/ids.cc): a table id is 8 lower-case
# hex digits and its first digit d names instance d % N.
set -euo pipefail

listen=127.0.0.1:8080
static_dir="$(cd "$(dirname "$0")/../.." && pwd)/web/static"
while getopts "l:s:" opt; do
  case "$opt" in
    l) listen="$OPTARG" ;;
    s) static_dir="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if (($# < 2)); then
  echo "usage: $0 [-l LISTEN] [-s STATIC_DIR] OUTDIR HOST:PORT..." >&2
  exit 2
fi
outdir="$1"
shift
addrs=("$@")
n=${#addrs[@]}
source "$(dirname "$0")/../instance-addrs.sh"
check_instance_addrs "${addrs[@]}"
mkdir -p "$outdir"

{
  echo "# Written by deploy/nginx/gen-upstreams.sh for $n instance(s); do not edit."
  echo
  for ((i = 0; i < n; i++)); do
    # The owner first; the others only as backups, so that while the owner
    # is down its tables reach an instance that answers instead of a
    # gateway error: "table unavailable, try again" to a version 2 client,
    # "game not found" to a plain one. A table never moves: no other
    # instance can hold it.
    # max_fails=0: the owner is never marked down, so every connection
    # tries it first and the first one after its restart reaches it. With
    # failures counted, each worker would keep sending the owner's tables
    # to a backup for fail_timeout after its own last failed try, long
    # after the owner is back. A refused connect costs nothing; an owner
    # whose host does not answer at all costs proxy_connect_timeout per
    # connection.
    echo "upstream zelmo_$i {"
    echo "    server ${addrs[i]} max_fails=0;"
    for ((j = 0; j < n; j++)); do
      ((j == i)) || echo "    server ${addrs[j]} backup;"
    done
    echo "    keepalive 16;"
    echo "}"
  done
  echo
  echo "# Anything not about one table: creating one, rule generation, play-tests."
  echo "upstream zelmo_any {"
  for ((j = 0; j < n; j++)); do
    echo "    server ${addrs[j]} max_fails=1 fail_timeout=2s;"
  done
  echo "    keepalive 16;"
  echo "}"
  echo
  # One map per query parameter: /ws carries the id as "game", /api/script
  # as "game_id". Anything that is not an id goes to any instance, which
  # answers it as it would answer an unknown table.
  for m in "arg_game zelmo_ws_upstream" "arg_game_id zelmo_script_upstream"; do
    read -r var name <<<"$m"
    echo "map \$$var \$$name {"
    echo "    default zelmo_any;"
    for d in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
      echo "    \"~^${d}[0-9a-f]{7}\$\" zelmo_$((16#$d % n));"
    done
    echo "}"
  done
} >"$outdir/zelmo-upstreams.conf.tmp"
mv "$outdir/zelmo-upstreams.conf.tmp" "$outdir/zelmo-upstreams.conf"

{
  echo "# Written by deploy/nginx/gen-upstreams.sh for $n instance(s); do not edit."
  echo "listen $listen;"
  echo "root $static_dir;"
  echo
  # Each instance's own health and metrics, past the backups: an operator
  # (or a check, or Prometheus with one target per instance) sees which
  # instance is down and what each one does. Loopback only.
  for ((i = 0; i < n; i++)); do
    for route in healthz metrics; do
      echo "location = /instances/$i/$route {"
      echo "    allow 127.0.0.1;"
      echo "    allow ::1;"
      echo "    deny all;"
      echo "    proxy_pass http://${addrs[i]}/$route;"
      echo "}"
    done
  done
} >"$outdir/zelmo-server.conf.tmp"
mv "$outdir/zelmo-server.conf.tmp" "$outdir/zelmo-server.conf"
