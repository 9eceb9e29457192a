#!/usr/bin/env bash
# Usage: bench/load/run.sh   (from anywhere; needs zelmo, zelmo_load and load_baseline built in ./build or $BUILD_DIR; env TABLES=200 PLAYERS=4 DURATION=10 WARMUP=2 REPEAT=1 PROBE_TABLES=10 PROBE_DURATION=5 STORE=1)
# STORE=1 (default) also runs zelmo with its SQLite store on (ZELMO_DB in a scratch folder) and prints the store's cost.
# ZELMO_PRELOAD=$BUILD_DIR/bench/load/libload_nodelay.so runs zelmo with TCP_NODELAY forced on (diagnostic).
#
# Plays closed-loop games against zelmo and against the bare baseline
# server, with the server pinned to 1, 2, 4 and 8 cores (as many as leave
# the generator at least two; CORES="1 4" picks others) and the generator
# on the cores after them, and prints the figures, the zelmo/baseline
# ratios and the targets. zelmo runs one rules thread per server core.
# Builds nothing. Every process it starts is stopped when it exits.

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
if (( NCPU < 4 )); then
  echo "run.sh: needs at least 4 CPUs, found $NCPU" >&2
  exit 1
fi
last=$((NCPU - 1))
# Server counts that leave the generator two cores or more.
RUN_CORES=()
for n in ${CORES:-1 2 4 8}; do
  if (( n + 2 <= NCPU )); then RUN_CORES+=("$n"); else echo "run.sh: skipping $n server cores (only $NCPU CPUs)"; fi
done
server_cpus() { (( $1 == 1 )) && echo 0 || echo "0-$(( $1 - 1 ))"; }
# The generator: the cores after the server's, at most eight; on one
# server core it skips core 1 (often the same physical core as 0).
load_cpus() {
  local first=$(( $1 == 1 ? 2 : $1 ))
  (( first > last )) && first=$1
  local end=$(( first + 7 < last ? first + 7 : last ))
  echo "$first-$end"
}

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
    (cd "$ROOT" && PORT="$port" ZELMO_DB="$db" ZELMO_MAX_TABLES_PER_ADDR=0 ZELMO_TABLES_PER_MINUTE_PER_ADDR=0 LD_PRELOAD="${ZELMO_PRELOAD:-}" exec taskset -c "$scpus" "$ZELMO") >"$WORK/$label.server.log" 2>&1 &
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
  # The store's log bytes per move over the whole run, from its counters.
  if [[ "$kind" == zelmo-store ]]; then
    curl -s "http://127.0.0.1:$port/metrics" | awk -v label="$label" '
      $1 == "zelmo_store_wal_written_bytes_total" { wal = $2 }
      $1 == "zelmo_store_tables_written_total" { tables = $2 }
      $1 == "zelmo_store_transactions_total{outcome=\"ok\"}" { txns = $2 }
      $1 ~ /^zelmo_messages_total\{type="(play|draw)"\}$/ { moves += $2 }
      END { if (moves > 0 && txns > 0) printf "  %s: %.0f WAL bytes per move (%d moves), %.1f tables per transaction\n", label, wal / moves, moves, tables / txns }' \
      | tee -a "$WORK/wal"
  fi
  stop_server
  grep '^RESULT ' "$WORK/$label.out" >>"$WORK/results" || true
}

: >"$WORK/results"
for round in $(seq 1 "$REPEAT"); do
  (( REPEAT > 1 )) && echo "#### round $round of $REPEAT"
  for n in "${RUN_CORES[@]}"; do
    run_one "zelmo-${n}core" zelmo "$(server_cpus "$n")" "$(load_cpus "$n")" || true
    (( STORE )) && { run_one "store-${n}core" zelmo-store "$(server_cpus "$n")" "$(load_cpus "$n")" || true; }
    run_one "baseline-${n}core" baseline "$(server_cpus "$n")" "$(load_cpus "$n")" || true
  done
done
if (( PROBE_TABLES > 0 )); then
  run_one zelmo-probe zelmo "$(server_cpus 1)" "$(load_cpus 1)" "$PROBE_TABLES" "$PROBE_DURATION" || true
  run_one baseline-probe baseline "$(server_cpus 1)" "$(load_cpus 1)" "$PROBE_TABLES" "$PROBE_DURATION" || true
fi

echo
echo "Summary: $TABLES tables x $PLAYERS players, ${DURATION}s measured after ${WARMUP}s warm-up;" \
  "per run the median of $REPEAT by moves/s"
awk -v walfile="$WORK/wal" -v tables="$TABLES" -v probe="$PROBE_TABLES" -v cores="${RUN_CORES[*]}" -v store="$STORE" '
  function field(name,   i, kv) {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  {
    l = field("label"); k = ++count[l]
    mps[l, k] = field("moves_per_s"); p50[l, k] = field("p50_ms"); p99[l, k] = field("p99_ms")
    games[l, k] = field("games"); errs[l, k] = field("errors"); kb[l, k] = field("kb_per_table")
    cpu[l, k] = field("server_cpu"); gcpu[l, k] = field("gen_cpu"); gcores[l, k] = field("gen_cores")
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
  function verdict(ok) { return ok ? "met" : "NOT met" }
  END {
    printf "%-16s %10s %9s %9s %8s %7s %10s %8s %12s\n", "run", "moves/s", "p50 ms", "p99 ms", "games", "errors", "KB/table", "srv CPU", "gen CPU"
    nc = split(cores, cn, " ")
    n = 0
    for (i = 1; i <= nc; i++) { order[++n] = "zelmo-" cn[i] "core"; order[++n] = "store-" cn[i] "core"; order[++n] = "baseline-" cn[i] "core" }
    order[++n] = "zelmo-probe"; order[++n] = "baseline-probe"
    for (i = 1; i <= n; i++) {
      l = order[i]
      if (!(l in count)) {
        if ((l !~ /probe/ || probe > 0) && (l !~ /store/ || store)) printf "%-16s %10s\n", l, "(no result)"
        continue
      }
      m = median(l); pick[l] = m
      # The generator is the limit when its cores are (nearly) all busy.
      genbound = gcores[l, m] > 0 && gcpu[l, m] >= 0.9 * gcores[l, m]
      printf "%-16s %10s %9s %9s %8s %7s %10s %8s %5s/%-2s%s\n", l, mps[l, m], p50[l, m], p99[l, m], games[l, m], errs[l, m], kb[l, m], cpu[l, m], gcpu[l, m], gcores[l, m], (genbound ? " generator-bound" : "")
    }
    print ""
    print "Targets (P=4, T=200): zelmo >= 0.9x baseline on 1 core, >= 0.85x on 4; zelmo 4 cores >= 3.5x 1 core;"
    print "  zelmo p99 <= 8 ms on 4 cores; light load (probe, 1 core) p99 <= 0.5 ms"
    for (i = 1; i <= nc; i++) {
      z = "zelmo-" cn[i] "core"; b = "baseline-" cn[i] "core"
      if ((z in count) && (b in count) && mps[b, pick[b]] + 0 > 0) {
        r = mps[z, pick[z]] / mps[b, pick[b]]
        want = cn[i] == 1 ? 0.9 : (cn[i] == 4 ? 0.85 : 0)
        printf "  %s core(s): zelmo/baseline moves/s = %.2f%s   zelmo p99 = %s ms\n", cn[i], r,
               (want > 0 ? " (target " want ": " verdict(r >= want) ")" : ""), p99[z, pick[z]]
      }
    }
    for (i = 1; i <= nc; i++) {
      z = "zelmo-" cn[i] "core"; st = "store-" cn[i] "core"
      if ((z in count) && (st in count) && mps[z, pick[z]] + 0 > 0) {
        r = mps[st, pick[st]] / mps[z, pick[z]]
        printf "  %s core(s): store on/off moves/s = %.3f, %.1f %% fewer (target <= 10 %%: %s)\n", cn[i], r,
               (1 - r) * 100, verdict(r >= 0.9)
      }
    }
    if (("zelmo-1core" in count) && ("zelmo-4core" in count) && mps["zelmo-1core", pick["zelmo-1core"]] + 0 > 0) {
      s = mps["zelmo-4core", pick["zelmo-4core"]] / mps["zelmo-1core", pick["zelmo-1core"]]
      printf "  zelmo scaling 4 cores / 1 core = %.2f (target 3.5: %s)\n", s, verdict(s >= 3.5)
      zp = p99["zelmo-4core", pick["zelmo-4core"]]
      printf "  zelmo p99 on 4 cores = %s ms (target 8: %s)\n", zp, verdict(zp + 0 <= 8)
    }
    if ("zelmo-probe" in count) {
      zp = p99["zelmo-probe", pick["zelmo-probe"]]
      printf "  probe (%d tables, 1 core): zelmo p99 = %s ms (target 0.5: %s)\n", probe, zp, verdict(zp + 0 <= 0.5)
    }
    while ((getline line < walfile) > 0) print line
    # Closed loop: moves in flight = throughput x mean round trip.
    printf "  note: with %d moves in flight, a mean round trip of 5 ms needs %.0f moves/s\n", tables, tables / 0.005
  }' "$WORK/results"
