#!/usr/bin/env bash
# Usage: bench/load/run.sh   (from anywhere; needs zelmo, zelmo_load and load_baseline built in ./build or $BUILD_DIR; env TABLES=200 PLAYERS=4 DURATION=10 WARMUP=2 REPEAT=1 PROBE_TABLES=10 PROBE_DURATION=5 STORE=1)
# STORE=1 (default) also runs zelmo with its SQLite store on (ZELMO_DB in a scratch folder) and prints the store's cost.
# zelmo's players open /ws?game=ID (served on their table's rules thread); the "xthread" rows (XTHREAD_CORES="1 4") keep
# every connection on plain /ws, the cross-thread path. The probes run T=1 and T=PROBE_TABLES tables on one core.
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
# Server core counts that also run zelmo with every connection on "/ws".
XTHREAD_CORES="${XTHREAD_CORES:-1 4}"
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
  local load_args=()
  [[ "$kind" == zelmo-x ]] && load_args=(--plain-ws 1)
  if [[ "$kind" == zelmo || "$kind" == zelmo-store || "$kind" == zelmo-x ]]; then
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
    --server-pid "$SERVER_PID" --label "$label" "${load_args[@]}" | tee "$WORK/$label.out"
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
    if [[ " $XTHREAD_CORES " == *" $n "* ]]; then
      run_one "xthread-${n}core" zelmo-x "$(server_cpus "$n")" "$(load_cpus "$n")" || true
    fi
    (( STORE )) && { run_one "store-${n}core" zelmo-store "$(server_cpus "$n")" "$(load_cpus "$n")" || true; }
    run_one "baseline-${n}core" baseline "$(server_cpus "$n")" "$(load_cpus "$n")" || true
  done
done
if (( PROBE_TABLES > 0 )); then
  for round in $(seq 1 "$REPEAT"); do
    for t in 1 "$PROBE_TABLES"; do
      run_one "zelmo-probe$t" zelmo "$(server_cpus 1)" "$(load_cpus 1)" "$t" "$PROBE_DURATION" || true
      run_one "baseline-probe$t" baseline "$(server_cpus 1)" "$(load_cpus 1)" "$t" "$PROBE_DURATION" || true
    done
  done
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
  # Spread of moves/s over the repeats of a label, in % of its median.
  function spread(l, m,   i, lo, hi) {
    lo = hi = mps[l, 1] + 0
    for (i = 2; i <= count[l]; i++) { if (mps[l, i] + 0 < lo) lo = mps[l, i] + 0; if (mps[l, i] + 0 > hi) hi = mps[l, i] + 0 }
    return mps[l, m] + 0 > 0 ? sprintf("%.0f%%", 100 * (hi - lo) / mps[l, m]) : "-"
  }
  function ratio(a, b) { return ((a in count) && (b in count) && mps[b, pick[b]] + 0 > 0) ? mps[a, pick[a]] / mps[b, pick[b]] : -1 }
  END {
    printf "%-16s %10s %7s %9s %9s %8s %7s %10s %8s %12s\n", "run", "moves/s", "spread", "p50 ms", "p99 ms", "games", "errors", "KB/table", "srv CPU", "gen CPU"
    nc = split(cores, cn, " ")
    n = 0
    for (i = 1; i <= nc; i++) { order[++n] = "zelmo-" cn[i] "core"; order[++n] = "xthread-" cn[i] "core"; order[++n] = "store-" cn[i] "core"; order[++n] = "baseline-" cn[i] "core" }
    order[++n] = "zelmo-probe1"; order[++n] = "baseline-probe1"
    order[++n] = "zelmo-probe" probe; order[++n] = "baseline-probe" probe
    for (i = 1; i <= n; i++) {
      l = order[i]
      if (!(l in count)) {
        if ((l !~ /probe/ || probe > 0) && (l !~ /store/ || store) && l !~ /xthread/) printf "%-16s %10s\n", l, "(no result)"
        continue
      }
      m = median(l); pick[l] = m
      # The generator is the limit when its cores are (nearly) all busy.
      genbound = gcores[l, m] > 0 && gcpu[l, m] >= 0.9 * gcores[l, m]
      printf "%-16s %10s %7s %9s %9s %8s %7s %10s %8s %5s/%-2s%s\n", l, mps[l, m], spread(l, m), p50[l, m], p99[l, m], games[l, m], errs[l, m], kb[l, m], cpu[l, m], gcpu[l, m], gcores[l, m], (genbound ? " generator-bound" : "")
    }
    print ""
    print "Targets (P=4, T=200): zelmo >= 0.9x baseline on 1 core, >= 0.85x on 4; zelmo p99 <= 6 ms on 4 cores;"
    print "  scaling 1 -> 4 cores at least the baseline'"'"'s; probes (T=1 and T=" probe ", 1 core): zelmo p99 <= 1.2x the baseline'"'"'s"
    for (i = 1; i <= nc; i++) {
      z = "zelmo-" cn[i] "core"; b = "baseline-" cn[i] "core"; x = "xthread-" cn[i] "core"
      r = ratio(z, b)
      if (r >= 0) {
        want = cn[i] == 1 ? 0.9 : (cn[i] == 4 ? 0.85 : 0)
        printf "  %s core(s): zelmo/baseline moves/s = %.2f%s   zelmo p99 = %s ms", cn[i], r,
               (want > 0 ? " (target " want ": " verdict(r >= want) ")" : ""), p99[z, pick[z]]
        if (ratio(x, b) >= 0) printf "   cross-thread path: %.2f of baseline, p99 %s ms", ratio(x, b), p99[x, pick[x]]
        printf "\n"
      }
    }
    for (i = 1; i <= nc; i++) {
      z = "zelmo-" cn[i] "core"; st = "store-" cn[i] "core"
      r = ratio(st, z)
      if (r >= 0)
        printf "  %s core(s): store on/off moves/s = %.3f, %.1f %% fewer (target <= 10 %%: %s)\n", cn[i], r, (1 - r) * 100, verdict(r >= 0.9)
    }
    zs = ratio("zelmo-4core", "zelmo-1core"); bs = ratio("baseline-4core", "baseline-1core")
    if (zs >= 0 && bs >= 0)
      printf "  scaling 4 cores / 1 core: zelmo %.2f, baseline %.2f (target: zelmo >= baseline: %s)\n", zs, bs, verdict(zs >= bs)
    if ("zelmo-4core" in count) {
      zp = p99["zelmo-4core", pick["zelmo-4core"]]
      printf "  zelmo p99 on 4 cores = %s ms (target 6: %s)\n", zp, verdict(zp + 0 <= 6)
    }
    split("1 " probe, pt, " ")
    for (i = 1; i <= 2; i++) {
      z = "zelmo-probe" pt[i]; b = "baseline-probe" pt[i]
      if ((z in count) && (b in count) && p99[b, pick[b]] + 0 > 0) {
        r = p99[z, pick[z]] / p99[b, pick[b]]
        printf "  probe T=%s, 1 core: p99 zelmo %s ms, baseline %s ms = %.2fx (target 1.2: %s)\n", pt[i], p99[z, pick[z]], p99[b, pick[b]], r, verdict(r <= 1.2)
      }
    }
    while ((getline line < walfile) > 0) print line
    # Closed loop: moves in flight = throughput x mean round trip.
    printf "  note: with %d moves in flight, a mean round trip of 5 ms needs %.0f moves/s\n", tables, tables / 0.005
  }' "$WORK/results"
