#!/usr/bin/env bash
# Usage: bench/load/cluster.sh   (needs zelmo and zelmo_load built in ./build or
# $BUILD_DIR, and nginx; env TABLES=300 PLAYERS=4 DURATION=10 WARMUP=2
# INSTANCE_CPUS=2 NGINX_CPUS=3 ROUNDS="1 3")
#
# Closed-loop games through nginx (deploy/nginx) in front of 1 and then 3
# zelmo instances, each instance pinned to its own INSTANCE_CPUS cores, nginx
# to the NGINX_CPUS cores after the last instance's (as many workers), the
# generator (zelmo_load --cluster 1) to the cores after those. Prints
# moves/s for each round and the CPU used by the instances and by nginx
# over the generator's run (setup and warm-up included), with nginx's share
# of the server side. Builds nothing; stops everything it started.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
TABLES="${TABLES:-300}"
PLAYERS="${PLAYERS:-4}"
DURATION="${DURATION:-10}"
WARMUP="${WARMUP:-2}"
INSTANCE_CPUS="${INSTANCE_CPUS:-2}"
NGINX_CPUS="${NGINX_CPUS:-3}"
ROUNDS="${ROUNDS:-1 3}"
ZELMO="$BUILD_DIR/src/zelmo/zelmo"
LOAD="$BUILD_DIR/bench/load/zelmo_load"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
for bin in "$ZELMO" "$LOAD" "$NGINX"; do
  [[ -x "$bin" ]] || { echo "cluster.sh: missing $bin" >&2; exit 1; }
done
max_n=0
for n in $ROUNDS; do ((n > max_n)) && max_n=$n; done
NCPU="$(nproc --all)"
load_first=$((max_n * INSTANCE_CPUS + NGINX_CPUS))
if ((load_first + 2 > NCPU)); then
  echo "cluster.sh: needs $((load_first + 2)) CPUs, found $NCPU" >&2
  exit 1
fi
LOAD_CPUS="$load_first-$((NCPU - 1))"
FRONT_PORT="${FRONT_PORT:-18780}"
FIRST_PORT="${FIRST_PORT:-18701}"

WORK="$(mktemp -d /tmp/zelmo-cluster-load.XXXXXX)"
chmod 755 "$WORK"
PIDS=()
stop_all() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_all; rm -rf "$WORK"' EXIT

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# CPU seconds (user + system) of the given pids and of their threads.
cpu_seconds() {
  local hz total=0 pid
  hz="$(getconf CLK_TCK)"
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    # Fields 14 and 15 after the ")" that ends the command name.
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  awk -v t="$total" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'
}

declare -A MPS
for n in $ROUNDS; do
  addrs=()
  inst_pids=()
  for ((i = 0; i < n; i++)); do
    port=$((FIRST_PORT + i))
    addrs+=("127.0.0.1:$port")
    (cd "$ROOT" && exec taskset -c "$((i * INSTANCE_CPUS))-$((i * INSTANCE_CPUS + INSTANCE_CPUS - 1))" \
      env PORT="$port" ZELMO_INSTANCE="$i" ZELMO_INSTANCES="$n" ZELMO_MAX_TABLES_PER_ADDR=0 \
        ZELMO_TABLES_PER_MINUTE_PER_ADDR=0 "$ZELMO" 2>>"$WORK/zelmo-$n-$i.log") &
    PIDS+=($!)
    inst_pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    wait_port $((FIRST_PORT + i)) || { echo "instance $i did not start" >&2; exit 1; }
  done
  prefix="$WORK/nginx-$n"
  mkdir -p "$prefix/logs" "$prefix/tmp"
  chmod 755 "$prefix"
  "$ROOT/deploy/nginx/gen-upstreams.sh" -l "127.0.0.1:$FRONT_PORT" "$prefix" "${addrs[@]}"
  # No access log: its writes would be counted as nginx's work per move.
  sed -e "s/^worker_processes auto;/worker_processes $NGINX_CPUS;/" \
      -e "s|^    access_log .*|    access_log off;|" \
    "$ROOT/deploy/nginx/zelmo.conf" >"$prefix/zelmo.conf"
  nginx_first=$((max_n * INSTANCE_CPUS))
  taskset -c "$nginx_first-$((nginx_first + NGINX_CPUS - 1))" "$NGINX" -p "$prefix/" \
    -c "$prefix/zelmo.conf" -e "$prefix/logs/error.log" -g "daemon off;" &
  nginx_pid=$!
  PIDS+=($nginx_pid)
  wait_port "$FRONT_PORT" || { cat "$prefix/logs/error.log" >&2; exit 1; }
  nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid" || true))

  inst_before="$(cpu_seconds "${inst_pids[@]}")"
  nginx_before="$(cpu_seconds "${nginx_pids[@]}")"
  t0="$(date +%s.%N)"
  taskset -c "$LOAD_CPUS" "$LOAD" --port "$FRONT_PORT" --cluster 1 --tables "$TABLES" \
    --players "$PLAYERS" --duration "$DURATION" --warmup "$WARMUP" \
    --label "cluster-$n" >"$WORK/load-$n.txt"
  t1="$(date +%s.%N)"
  inst_after="$(cpu_seconds "${inst_pids[@]}")"
  nginx_after="$(cpu_seconds "${nginx_pids[@]}")"
  cat "$WORK/load-$n.txt"
  awk -v ib="$inst_before" -v ia="$inst_after" -v nb="$nginx_before" -v na="$nginx_after" \
      -v t0="$t0" -v t1="$t1" -v n="$n" 'BEGIN {
    wall = t1 - t0; inst = ia - ib; ng = na - nb
    printf "  instances CPU    %.2f cores busy over the run (%d instance(s))\n", inst / wall, n
    printf "  nginx CPU        %.2f cores busy over the run, %.0f%% of the server side\n", ng / wall, 100 * ng / (inst + ng)
  }'
  MPS[$n]="$(sed -n 's/.*moves_per_s=\([0-9]*\).*/\1/p' "$WORK/load-$n.txt")"
  stop_all
  sleep 1
done

echo
echo "moves/s through nginx:"
for n in $ROUNDS; do echo "  $n instance(s): ${MPS[$n]}"; done
