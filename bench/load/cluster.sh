#!/usr/bin/env bash
# Usage: bench/load/cluster.sh   (needs zelmo and zelmo_load built in ./build or
# $BUILD_DIR, and nginx, and haproxy for PROXIES with it; env TABLES=300
# PLAYERS=4 DURATION=10 WARMUP=2 INSTANCE_CPUS=2 PROXY_CPUS=3 ROUNDS="1 3"
# PROXIES="nginx" REPEAT=1)
#
# Closed-loop games through a proxy in front of 1 and then 3 zelmo
# instances, each instance pinned to its own INSTANCE_CPUS cores, the proxy
# to the PROXY_CPUS cores after the last instance's (as many workers or
# threads), the generator (zelmo_load --cluster 1) to the cores after those.
# PROXIES lists the proxies to compare in one run:
#   nginx         deploy/nginx/zelmo.conf as shipped
#   nginx-plain   the same without its tuning for many frames (one worker
#                 per core, pinned; no accept mutex; larger tunnel buffers)
#   haproxy       deploy/haproxy/gen-haproxy.sh's configuration
# Each round runs REPEAT times; it prints moves/s for each run and the CPU
# used by the instances and by the proxy over the generator's run (setup
# and warm-up included), then a table of the medians: moves/s at each
# number of instances, the ratio of the last to the first, and the proxy's
# share of the server side's CPU and its CPU time per move at the last.
# Builds nothing; stops everything it started.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
TABLES="${TABLES:-300}"
PLAYERS="${PLAYERS:-4}"
DURATION="${DURATION:-10}"
WARMUP="${WARMUP:-2}"
INSTANCE_CPUS="${INSTANCE_CPUS:-2}"
PROXY_CPUS="${PROXY_CPUS:-${NGINX_CPUS:-3}}"
ROUNDS="${ROUNDS:-1 3}"
PROXIES="${PROXIES:-nginx}"
REPEAT="${REPEAT:-1}"
ZELMO="$BUILD_DIR/src/zelmo/zelmo"
LOAD="$BUILD_DIR/bench/load/zelmo_load"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
HAPROXY="$(command -v haproxy || echo /usr/sbin/haproxy)"
need=("$ZELMO" "$LOAD")
[[ " $PROXIES " == *" nginx"* ]] && need+=("$NGINX")
[[ " $PROXIES " == *" haproxy "* ]] && need+=("$HAPROXY")
for bin in "${need[@]}"; do
  [[ -x "$bin" ]] || { echo "cluster.sh: missing $bin" >&2; exit 1; }
done
max_n=0
for n in $ROUNDS; do ((n > max_n)) && max_n=$n; done
NCPU="$(nproc --all)"
load_first=$((max_n * INSTANCE_CPUS + PROXY_CPUS))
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

# Starts proxy $1 in front of the addresses that follow, pinned to its
# cores, on FRONT_PORT; sets proxy_pids to its processes.
start_proxy() {
  local proxy=$1 prefix="$WORK/$1" first=$((max_n * INSTANCE_CPUS))
  shift
  local cores="$first-$((first + PROXY_CPUS - 1))"
  rm -rf "$prefix"
  mkdir -p "$prefix/logs" "$prefix/tmp"
  chmod 755 "$prefix"
  case "$proxy" in
    nginx | nginx-plain)
      "$ROOT/deploy/nginx/gen-upstreams.sh" -l "127.0.0.1:$FRONT_PORT" "$prefix" "$@"
      # No access log: its writes would be counted as the proxy's work per move.
      local plain=()
      [[ "$proxy" == nginx-plain ]] && plain=(-e '/# tuning$/d')
      # "auto" alone would pin the workers to cores 0.. whatever the
      # taskset: the mask keeps them on the proxy's own cores.
      local mask
      mask="$(printf '1%.0s' $(seq "$PROXY_CPUS"))$(printf '0%.0s' $(seq "$first") | head -c "$first")"
      sed -e "s/^worker_processes auto;/worker_processes $PROXY_CPUS;/" \
          -e "s/^worker_cpu_affinity auto;/worker_cpu_affinity auto $mask;/" \
          -e "s|^    access_log .*|    access_log off;|" "${plain[@]}" \
        "$ROOT/deploy/nginx/zelmo.conf" >"$prefix/zelmo.conf"
      taskset -c "$cores" "$NGINX" -p "$prefix/" -c "$prefix/zelmo.conf" \
        -e "$prefix/logs/error.log" -g "daemon off;" &
      ;;
    haproxy)
      "$ROOT/deploy/haproxy/gen-haproxy.sh" -l "127.0.0.1:$FRONT_PORT" \
        -t "$PROXY_CPUS" -c "$first" "$prefix/haproxy.cfg" "$@"
      taskset -c "$cores" "$HAPROXY" -f "$prefix/haproxy.cfg" \
        2>"$prefix/logs/error.log" &
      ;;
    *) echo "cluster.sh: unknown proxy $proxy" >&2; exit 2 ;;
  esac
  local pid=$!
  PIDS+=($pid)
  wait_port "$FRONT_PORT" || { cat "$prefix/logs/error.log" >&2; exit 1; }
  proxy_pids=("$pid" $(pgrep -P "$pid" || true))
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The repeats outermost, so that a busy spell of a shared machine weighs on
# every proxy alike rather than on one.
declare -A MPS SHARE PER_MOVE
for ((rep = 1; rep <= REPEAT; rep++)); do
for proxy in $PROXIES; do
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
  start_proxy "$proxy" "${addrs[@]}"

  inst_before="$(cpu_seconds "${inst_pids[@]}")"
  proxy_before="$(cpu_seconds "${proxy_pids[@]}")"
  t0="$(date +%s.%N)"
  taskset -c "$LOAD_CPUS" "$LOAD" --port "$FRONT_PORT" --cluster 1 --tables "$TABLES" \
    --players "$PLAYERS" --duration "$DURATION" --warmup "$WARMUP" \
    --label "$proxy-$n" >"$WORK/load-$n.txt"
  t1="$(date +%s.%N)"
  inst_after="$(cpu_seconds "${inst_pids[@]}")"
  proxy_after="$(cpu_seconds "${proxy_pids[@]}")"
  cat "$WORK/load-$n.txt"
  mps="$(sed -n 's/.*moves_per_s=\([0-9]*\).*/\1/p' "$WORK/load-$n.txt")"
  per_move="$(awk -v nb="$proxy_before" -v na="$proxy_after" -v t0="$t0" -v t1="$t1" -v m="$mps" \
      'BEGIN { if (m > 0) printf "%.1f", 1e6 * (na - nb) / (t1 - t0) / m; else print 0 }')"
  share="$(awk -v ib="$inst_before" -v ia="$inst_after" -v nb="$proxy_before" -v na="$proxy_after" \
      'BEGIN { printf "%.1f", 100 * (na - nb) / (ia - ib + na - nb) }')"
  awk -v ib="$inst_before" -v ia="$inst_after" -v nb="$proxy_before" -v na="$proxy_after" \
      -v t0="$t0" -v t1="$t1" -v n="$n" -v p="$proxy" 'BEGIN {
    wall = t1 - t0; inst = ia - ib; px = na - nb
    printf "  instances CPU    %.2f cores busy over the run (%d instance(s))\n", inst / wall, n
    printf "  %-16s %.2f cores busy over the run, %.0f%% of the server side\n", p " CPU", px / wall, 100 * px / (inst + px)
  }'
  echo "  $proxy CPU per move $per_move us (over the whole run)"
  MPS[$proxy,$n]+="$mps "
  SHARE[$proxy,$n]+="$share "
  PER_MOVE[$proxy,$n]+="$per_move "
  stop_all
  sleep 1
done
done
done

first_n="${ROUNDS%% *}"
last_n="${ROUNDS##* }"
echo
echo "medians of $REPEAT run(s) (moves/s of each run in brackets):"
printf "%-12s %-30s %10s %10s %7s %12s %14s\n" proxy config "$first_n inst" "$last_n inst" ratio "proxy CPU %" "proxy us/move"
for proxy in $PROXIES; do
  case "$proxy" in
    nginx) config="shipped, $PROXY_CPUS workers" ;;
    nginx-plain) config="untuned, $PROXY_CPUS workers" ;;
    haproxy) config="gen-haproxy.sh, $PROXY_CPUS threads" ;;
  esac
  a="$(median <<<"${MPS[$proxy,$first_n]}")"
  b="$(median <<<"${MPS[$proxy,$last_n]}")"
  s="$(median <<<"${SHARE[$proxy,$last_n]}")"
  us="$(median <<<"${PER_MOVE[$proxy,$last_n]}")"
  ratio="$(awk -v a="$a" -v b="$b" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')"
  printf "%-12s %-30s %10s %10s %7s %12s %14s\n" "$proxy" "$config" "$a" "$b" "$ratio" "$s" "$us"
  for n in $ROUNDS; do echo "    $n instance(s): [${MPS[$proxy,$n]% }]  proxy share [${SHARE[$proxy,$n]% }]"; done
done
