#!/usr/bin/env bash
# Usage: bench/load/run.sh   (from anywhere; needs zelmo, zelmo_load and load_baseline built in ./build or $BUILD_DIR; env TABLES=200 PLAYERS=4 DURATION=10 WARMUP=2 REPEAT=1 PROBE_TABLES=10 PROBE_DURATION=5 STORE=1)
# STORE=1 (default) also runs zelmo with its SQLite store on (ZELMO_DB in a scratch folder) and prints the store's cost.
# ZELMO_PRELOAD=$BUILD_DIR/bench/load/libload_nodelay.so runs zelmo with TCP_NODELAY forced on (diagnostic).
#
# Plays closed-loop games against zelmo and against the bare baseline
# server, first with the server pinned to one core, then to four, and
# prints the figures, the zelmo/baseline ratios and the targets. Builds
# nothing. Every process it starts is stopped when it exits.

set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
TABLES="${TABLES:-200}"
PLAYERS="${PLAYERS:-4}"
DURATION="${DURATION:-10}"
WARMUP="${WARMUP:-2}"
REPEAT="${REPEAT:-1}"
# Latency probe: a light load where round trips are not queueing (0: skip).
PROBE_TABLES="${PROBE_TABLES:-10}"
PROBE_DURATION="${PROBE_DURATION:-5}"
# Also zelmo with the store on, to print what keeping tables costs.
STORE="${STORE:-1}"
# Whole seconds that bound each server and each generator run.
LOAD_LIMIT="$(awk -v d="$DURATION" -v w="$WARMUP" 'BEGIN { printf "%d", d + w + 90 }')"
SERVER_LIMIT="$(awk -v d="$DURATION" -v w="$WARMUP" 'BEGIN { printf "%d", d + w + 120 }')"

ZELMO="$BUILD_DIR/src/zelmo/zelmo"
LOAD="$BUILD_DIR/bench/load/zelmo_load"
BASELINE="$BUILD_DIR/bench/load/load_baseline"
for bin in "$ZELMO" "$LOAD" "$BASELINE"; do
  if [[ ! -x "$bin" ]]; then
    echo "run.sh: missing $bin (build the targets zelmo, zelmo_load, load_baseline)" >&2
    exit 1
  fi
done

NCPU="$(nproc --all)"
if (( NCPU < 6 )); then
  echo "run.sh: needs at least 6 CPUs, found $NCPU" >&2
  exit 1
fi
last=$((NCPU - 1))
# Server cores and generator cores for the two rounds.
SERVER_CPUS_1="0";   LOAD_CPUS_1="2-$(( last < 7 ? last : 7 ))"
SERVER_CPUS_4="0-3"; LOAD_CPUS_4="4-$(( last < 11 ? last : 11 ))"

WORK="$(mktemp -d /tmp/zelmo-load.XXXXXX)"
SERVER_PID=""
stop_server() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $(( 20000 + RANDOM % 30000 ))
}

wait_listening() {  # port
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# run_one LABEL KIND SERVER_CPUS LOAD_CPUS [TABLES DURATION] -> appends a RESULT line
run_one() {
  local label="$1" kind="$2" scpus="$3" lcpus="$4" tables="${5:-$TABLES}" duration="${6:-$DURATION}" port
  port="$(free_port)"
  if [[ "$kind" == zelmo || "$kind" == zelmo-store ]]; then
    local db=""
    [[ "$kind" == zelmo-store ]] && db="$WORK/$label.db"
    (cd "$ROOT" && PORT="$port" ZELMO_DB="$db" LD_PRELOAD="${ZELMO_PRELOAD:-}" exec taskset -c "$scpus" "$ZELMO") >"$WORK/$label.server.log" 2>&1 &
  else
    taskset -c "$scpus" "$BASELINE" --port "$port" --max-seconds "$SERVER_LIMIT" \
      >"$WORK/$label.server.log" 2>&1 &
  fi
  SERVER_PID=$!
  if ! wait_listening "$port"; then
    echo "run.sh: $label: server did not come up; its log:" >&2
    cat "$WORK/$label.server.log" >&2
    stop_server
    return 1
  fi
  echo "== $label (server on CPUs $scpus, generator on $lcpus)"
  timeout "$LOAD_LIMIT" taskset -c "$lcpus" "$LOAD" --port "$port" \
    --tables "$tables" --players "$PLAYERS" --duration "$duration" --warmup "$WARMUP" \
    --server-pid "$SERVER_PID" --label "$label" | tee "$WORK/$label.out"
  stop_server
  grep '^RESULT ' "$WORK/$label.out" >>"$WORK/results" || true
}

: >"$WORK/results"
for round in $(seq 1 "$REPEAT"); do
  (( REPEAT > 1 )) && echo "#### round $round of $REPEAT"
  run_one zelmo-1core zelmo "$SERVER_CPUS_1" "$LOAD_CPUS_1" || true
  (( STORE )) && { run_one store-1core zelmo-store "$SERVER_CPUS_1" "$LOAD_CPUS_1" || true; }
  run_one baseline-1core baseline "$SERVER_CPUS_1" "$LOAD_CPUS_1" || true
  run_one zelmo-4core zelmo "$SERVER_CPUS_4" "$LOAD_CPUS_4" || true
  (( STORE )) && { run_one store-4core zelmo-store "$SERVER_CPUS_4" "$LOAD_CPUS_4" || true; }
  run_one baseline-4core baseline "$SERVER_CPUS_4" "$LOAD_CPUS_4" || true
done
if (( PROBE_TABLES > 0 )); then
  run_one zelmo-probe zelmo "$SERVER_CPUS_1" "$LOAD_CPUS_1" "$PROBE_TABLES" "$PROBE_DURATION" || true
  run_one baseline-probe baseline "$SERVER_CPUS_1" "$LOAD_CPUS_1" "$PROBE_TABLES" "$PROBE_DURATION" || true
fi

echo
echo "Summary: $TABLES tables x $PLAYERS players, ${DURATION}s measured after ${WARMUP}s warm-up;" \
  "per run the median of $REPEAT by moves/s"
awk -v tables="$TABLES" -v probe="$PROBE_TABLES" -v store="$STORE" '
  function field(name,   i, kv) {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  {
    l = field("label"); k = ++count[l]
    mps[l, k] = field("moves_per_s"); p50[l, k] = field("p50_ms"); p99[l, k] = field("p99_ms")
    games[l, k] = field("games"); errs[l, k] = field("errors"); kb[l, k] = field("kb_per_table")
    cpu[l, k] = field("server_cpu")
  }
  # Index of the run with the median moves/s of a label.
  function median(l,   n, i, j, t, idx) {
    n = count[l]
    for (i = 1; i <= n; i++) idx[i] = i
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && mps[l, idx[j]] + 0 < mps[l, idx[j - 1]] + 0; j--) {
        t = idx[j]; idx[j] = idx[j - 1]; idx[j - 1] = t
      }
    return idx[int((n + 1) / 2)]
  }
  END {
    printf "%-16s %10s %9s %9s %8s %7s %10s %8s\n", "run", "moves/s", "p50 ms", "p99 ms", "games", "errors", "KB/table", "srv CPU"
    n = split("zelmo-1core store-1core baseline-1core zelmo-4core store-4core baseline-4core zelmo-probe baseline-probe", order, " ")
    for (i = 1; i <= n; i++) {
      l = order[i]
      if (!(l in count)) {
        if ((l !~ /probe/ || probe > 0) && (l !~ /store/ || store)) printf "%-16s %10s\n", l, "(no result)"
        continue
      }
      m = median(l); pick[l] = m
      printf "%-16s %10s %9s %9s %8s %7s %10s %8s\n", l, mps[l, m], p50[l, m], p99[l, m], games[l, m], errs[l, m], kb[l, m], cpu[l, m]
    }
    print ""
    print "Targets: zelmo >= 0.5x baseline at the same cores; p99 <= 5 ms; >= 30000 moves/s on 1 core"
    split("1core 4core", cores, " ")
    for (i = 1; i <= 2; i++) {
      z = "zelmo-" cores[i]; b = "baseline-" cores[i]
      if ((z in count) && (b in count) && mps[b, pick[b]] + 0 > 0) {
        zm = mps[z, pick[z]]; zp = p99[z, pick[z]]
        r = zm / mps[b, pick[b]]
        printf "  %s: zelmo/baseline moves/s = %.2f (%s)   zelmo p99 = %s ms (%s)\n", cores[i], r,
               ((r >= 0.5) ? "met" : "NOT met"), zp, ((zp + 0 <= 5) ? "met" : "NOT met")
      }
    }
    for (i = 1; i <= 2; i++) {
      z = "zelmo-" cores[i]; st = "store-" cores[i]
      if ((z in count) && (st in count) && mps[z, pick[z]] + 0 > 0) {
        r = mps[st, pick[st]] / mps[z, pick[z]]
        printf "  %s: store on/off moves/s = %.3f, %.1f %% fewer (target <= 10 %%: %s)\n", cores[i], r,
               (1 - r) * 100, ((r >= 0.9) ? "met" : "NOT met")
      }
    }
    if ("zelmo-1core" in count) {
      zm = mps["zelmo-1core", pick["zelmo-1core"]]
      printf "  1core: zelmo %s moves/s vs 30000 (%s)\n", zm, ((zm + 0 >= 30000) ? "met" : "NOT met")
    }
    if ("zelmo-probe" in count) {
      zp = p99["zelmo-probe", pick["zelmo-probe"]]
      printf "  probe (%d tables, 1 core): zelmo p99 = %s ms (%s)\n", probe, zp, ((zp + 0 <= 5) ? "met" : "NOT met")
    }
    # Closed loop: moves in flight = throughput x mean round trip.
    printf "  note: with %d moves in flight, a mean round trip of 5 ms needs %.0f moves/s\n", tables, tables / 0.005
  }' "$WORK/results"
