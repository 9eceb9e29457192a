#!/usr/bin/env bash
# Usage: bench/load/profile.sh   (env CORES=1 TABLES=200 PLAYERS=4 DURATION=8 LOAD_ARGS="" BUILD_DIR=build
#                                 SERVER_CPUS=0-<CORES-1> LOAD_CPUS=<six after them>)
# Where one move's CPU goes: runs zelmo pinned to CORES cores under the
# closed-loop generator, samples it with perf for DURATION seconds and
# prints the user/kernel split (from /proc), the CPU per move, the share of
# each part (kernel, script engine, zelmo, C++ library, ...) and the top
# symbols. LOAD_ARGS go to zelmo_load (e.g. "--plain-ws" for the
# cross-thread path). Needs perf; builds nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
CORES="${CORES:-1}"
TABLES="${TABLES:-200}"
PLAYERS="${PLAYERS:-4}"
DURATION="${DURATION:-8}"
ZELMO="$BUILD_DIR/src/zelmo/zelmo"
LOAD="$BUILD_DIR/bench/load/zelmo_load"
command -v perf >/dev/null || { echo "profile.sh: perf not found" >&2; exit 1; }
WORK="$(mktemp -d /tmp/zelmo-prof.XXXXXX)"
PID=""
cleanup() { [[ -n "$PID" ]] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
# SERVER_CPUS and LOAD_CPUS (taskset lists) keep a run off cores that
# others use on a shared machine.
if (( CORES == 1 )); then scpus=0; else scpus="0-$(( CORES - 1 ))"; fi
first=$(( CORES == 1 ? 2 : CORES ))
lcpus="$first-$(( first + 5 ))"
scpus="${SERVER_CPUS:-$scpus}"
lcpus="${LOAD_CPUS:-$lcpus}"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$ROOT" && PORT="$port" ZELMO_DB="" ZELMO_MAX_TABLES_PER_ADDR=0 ZELMO_TABLES_PER_MINUTE_PER_ADDR=0 \
  exec taskset -c "$scpus" "$ZELMO") >"$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
# The warm-up is the setup plus 2 s; perf samples the measured part.
taskset -c "$lcpus" "$LOAD" --port "$port" --tables "$TABLES" --players "$PLAYERS" \
  --duration "$(( DURATION + 1 ))" --warmup 3 ${LOAD_ARGS:-} >"$WORK/load.out" &
LPID=$!
sleep 3.5
ticks() { awk '{ print $14, $15 }' "/proc/$PID/stat"; }
read -r u0 s0 < <(ticks)
# The CPU is divided by the time between the two readings, which is longer
# than DURATION by perf's start and its writing of the samples.
t0=$(date +%s%N)
perf record -q -g -F 999 -p "$PID" -o "$WORK/perf.data" -- sleep "$DURATION" 2>/dev/null
read -r u1 s1 < <(ticks)
t1=$(date +%s%N)
wait "$LPID" || true
mps="$(grep -o 'moves_per_s=[0-9.]*' "$WORK/load.out" | cut -d= -f2)"
hz="$(getconf CLK_TCK)"
awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$hz" -v d="$(( (t1 - t0) / 1000000 ))e-3" -v mps="${mps:-0}" 'BEGIN {
  t = (u + s) / hz
  printf "moves/s %s; server CPU %.2f cores: user %.0f %%, kernel %.0f %%", mps, t / d, 100 * u / (u + s), 100 * s / (u + s)
  if (mps > 0) printf "; %.1f us of CPU per move", 1e6 * t / d / mps
  printf "\n" }'
perf report -i "$WORK/perf.data" --no-children --sort dso --stdio 2>/dev/null |
  awk '/^ +[0-9.]+%/ { printf "  %-8s %s\n", $1, $2 }' | head -8
# Which of the server's threads the samples fell in (the rules threads, the
# I/O threads, the script engine's helpers, the watchdog).
echo "by thread:"
perf report -i "$WORK/perf.data" --no-children --sort comm --stdio -g none 2>/dev/null |
  awk '/^ +[0-9.]+%/ { printf "  %-8s %s\n", $1, $2 }' | head -8
echo "top symbols (self):"
perf report -i "$WORK/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null |
  awk '/^ +[0-9.]+%/ { $2 = ""; printf "  %s\n", $0 }' | head -"${TOP:-25}"
