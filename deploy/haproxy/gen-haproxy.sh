#!/usr/bin/env bash
# Writes a whole HAProxy (2.6, Debian's) configuration for N zelmo instances,
# the alternative to deploy/nginx: the same routing, with HAProxy in front.
#
#   /ws?game=ID, /api/script?game_id=ID  -> ID's instance (first hex digit d:
#                                           instance d % N, as src/common/ids.cc
#                                           mints them)
#   /instances/K/healthz, .../metrics    -> instance K (loopback clients only)
#   everything else                      -> round robin; each instance serves
#                                           the browser client itself
# The owner of an id is tried first; when it refuses the connection the
# request goes to another instance (redispatch), which answers "table
# unavailable, try again" (version 2) or "game not found", as behind nginx.
# Next to OUTFILE it writes OUTFILE.502.http, the answer for an instance's
# own route while that instance is down.
#
# Usage: gen-haproxy.sh [-l LISTEN] [-t THREADS] [-c FIRST_CPU] OUTFILE HOST:PORT...
#   The n-th HOST:PORT (from 0) is the zelmo started with ZELMO_INSTANCE=n and
#   ZELMO_INSTANCES=<number of addresses>. LISTEN defaults to 127.0.0.1:8080,
#   THREADS to 1; with -c, thread t is pinned to core FIRST_CPU + t.
# Run: haproxy -f OUTFILE  (stays in the foreground, logs nothing).
set -euo pipefail

listen=127.0.0.1:8080
threads=1
first_cpu=""
while getopts "l:t:c:" opt; do
  case "$opt" in
    l) listen="$OPTARG" ;;
    t) threads="$OPTARG" ;;
    c) first_cpu="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if (($# < 2)); then
  echo "usage: $0 [-l LISTEN] [-t THREADS] [-c FIRST_CPU] OUTFILE HOST:PORT..." >&2
  exit 2
fi
out="$1"
shift
addrs=("$@")
n=${#addrs[@]}
source "$(dirname "$0")/../instance-addrs.sh"
check_instance_addrs "${addrs[@]}"
[[ "$threads" =~ ^[1-9][0-9]*$ ]] || { echo "$0: -t must be a number" >&2; exit 2; }

# The first hex digits that name instance i, as a character class.
digits_of() {
  local i=$1 d cls=""
  for d in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
    ((16#$d % n == i)) && cls+="$d"
  done
  echo "[$cls]"
}

{
  echo "# Written by deploy/haproxy/gen-haproxy.sh for $n instance(s); do not edit."
  echo "global"
  echo "    nbthread $threads"
  if [[ -n "$first_cpu" ]]; then
    echo "    cpu-map auto:1/1-$threads $first_cpu-$((first_cpu + threads - 1))"
  fi
  echo "    maxconn 7000"
  echo
  echo "defaults"
  echo "    mode http"
  echo "    option http-server-close"
  echo "    option forwardfor"
  echo "    timeout connect 2s"
  echo "    timeout client 60s"
  echo "    timeout server 60s"
  # zelmo pings every WebSocket every 15 s, so a minute without a byte
  # means the connection is dead.
  echo "    timeout tunnel 60s"
  echo "    retries 1"
  echo "    option redispatch 1"
  echo
  echo "frontend zelmo"
  echo "    bind $listen"
  echo "    maxconn 7000"
  echo "    option http-buffer-request"
  # zelmo's own cap on a request body is 1 MiB.
  echo "    http-request deny deny_status 413 if { req.hdr_val(content-length) gt 1048576 }"
  echo "    acl loopback src 127.0.0.1 ::1"
  for ((i = 0; i < n; i++)); do
    cls="$(digits_of "$i")"
    echo "    acl owner_$i url_param(game) -m reg ^${cls}[0-9a-f]{7}\$"
    echo "    acl owner_$i url_param(game_id) -m reg ^${cls}[0-9a-f]{7}\$"
    echo "    acl own_$i path /instances/$i/healthz /instances/$i/metrics"
  done
  # The rewrite of /instances/K/ comes before the choice of backend, so
  # the choice reads the instance from a variable set beforehand.
  for ((i = 0; i < n; i++)); do
    echo "    http-request deny if own_$i !loopback"
    echo "    http-request set-var(txn.only) int($i) if own_$i"
    echo "    http-request set-path %[path,regsub(^/instances/$i/,/)] if own_$i"
  done
  for ((i = 0; i < n; i++)); do
    echo "    use_backend zelmo_only_$i if { var(txn.only) -m int $i }"
    echo "    use_backend zelmo_$i if { path /ws /api/script } owner_$i"
  done
  echo "    default_backend zelmo_any"
  echo
  for ((i = 0; i < n; i++)); do
    # The owner first: "first" takes it whenever it accepts (no server has
    # a connection limit), and after a refused connect the retry goes to
    # the next server (redispatch avoids the one that failed). No health
    # checks: the owner is never marked down, so the first connection after
    # its restart reaches it.
    echo "backend zelmo_$i"
    echo "    balance first"
    echo "    server i$i ${addrs[i]}"
    for ((j = 1; j < n; j++)); do
      k=$(((i + j) % n))
      echo "    server i$k ${addrs[k]}"
    done
    echo
    # An instance that is down answers 502 here, as behind nginx.
    echo "backend zelmo_only_$i"
    echo "    errorfile 503 $out.502.http"
    echo "    server i$i ${addrs[i]}"
    echo
  done
  echo "backend zelmo_any"
  echo "    balance roundrobin"
  for ((j = 0; j < n; j++)); do
    echo "    server i$j ${addrs[j]}"
  done
} >"$out.tmp"
printf 'HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/plain\r\ncontent-length: 12\r\nconnection: close\r\n\r\nBad Gateway\n' >"$out.502.http"
mv "$out.tmp" "$out"
