#!/usr/bin/env bash
# Builds zelmo and runs N instances of it behind nginx, all on loopback, until
# Ctrl-C; then stops everything it started. Settings (environment):
#   ZELMO_CLUSTER_INSTANCES   number of instances, 1..16 (default 3)
#   ZELMO_CLUSTER_PORT        nginx's port, the address to open (default 8080)
#   ZELMO_CLUSTER_FIRST_PORT  instance i listens on this + i (default 9001)
#   ZELMO_CLUSTER_CPUS        cores per instance: instance i is pinned with
#                             taskset to cores i*C .. i*C+C-1 and nginx to the
#                             ones after them (default 0: nothing pinned)
#   ZELMO_CLUSTER_NGINX_WORKERS  nginx worker processes (default auto: one
#                             per core, or with pinning one per core of nginx's)
# Other ZELMO_* settings pass through to every instance, except that
# ZELMO_DB=PATH becomes PATH.0, PATH.1, ...: one table store per instance,
# and every instance binds 127.0.0.1 (ZELMO_LISTEN).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

n="${ZELMO_CLUSTER_INSTANCES:-3}"
front_port="${ZELMO_CLUSTER_PORT:-8080}"
first_port="${ZELMO_CLUSTER_FIRST_PORT:-9001}"
cpus="${ZELMO_CLUSTER_CPUS:-0}"
workers="${ZELMO_CLUSTER_NGINX_WORKERS:-auto}"
for v in n front_port first_port cpus; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "run-cluster: $v must be a number, not '${!v}'" >&2; exit 2; }
done
[[ "$workers" =~ ^([0-9]+|auto)$ ]] || { echo "run-cluster: ZELMO_CLUSTER_NGINX_WORKERS must be a number or auto" >&2; exit 2; }
if ((n < 1 || n > 16)); then
  echo "run-cluster: ZELMO_CLUSTER_INSTANCES must be from 1 to 16" >&2
  exit 2
fi

if ! command -v nginx >/dev/null 2>&1 && [[ ! -x /usr/sbin/nginx ]]; then
  echo "installing: nginx"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
scripts/setup.sh
scripts/build.sh --target zelmo
zelmo="$repo/build/src/zelmo/zelmo"

run_dir="$(mktemp -d /tmp/zelmo-cluster-XXXXXX)"
chmod 755 "$run_dir"  # nginx's workers may run as another user
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
}
trap stop EXIT
trap 'echo; echo "stopping"; exit 0' INT TERM

# Becomes "$@", pinned to cores first..first+count-1 when pinning is on; run
# it in the background (&), so that $! is the program itself.
pinned() {
  local first=$1 count=$2
  shift 2
  if ((cpus > 0)); then
    exec taskset -c "$first-$((first + count - 1))" "$@"
  fi
  exec "$@"
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

addrs=()
for ((i = 0; i < n; i++)); do
  port=$((first_port + i))
  addrs+=("127.0.0.1:$port")
  # Each instance reads web/static itself too, for a direct visit.
  db=()
  [[ -n "${ZELMO_DB:-}" ]] && db=(ZELMO_DB="$ZELMO_DB.$i")
  # Bound to loopback: only nginx (and this machine) reaches an instance.
  pinned $((i * cpus)) "$cpus" env PORT="$port" ZELMO_LISTEN=127.0.0.1 \
    ZELMO_INSTANCE="$i" ZELMO_INSTANCES="$n" "${db[@]}" "$zelmo" \
    2> >(sed -u "s/^/[zelmo $i] /" >&2) &
  pids+=($!)
done
for ((i = 0; i < n; i++)); do
  wait_port $((first_port + i)) || { echo "run-cluster: instance $i did not start" >&2; exit 1; }
done

deploy/nginx/gen-upstreams.sh -l "127.0.0.1:$front_port" -s "$repo/web/static" \
  "$run_dir" "${addrs[@]}"
nginx_cpus=$((cpus > 0 ? cpus : 1))
affinity=auto
if ((cpus > 0)); then
  # One worker per core given to nginx, each pinned to one of them ("auto"
  # alone would take cores 0, 1, ... whatever taskset allows).
  [[ "$workers" == auto ]] && workers=$nginx_cpus
  affinity="auto $(printf '1%.0s' $(seq "$nginx_cpus"))$(printf '0%.0s' $(seq $((n * cpus))) | head -c $((n * cpus)))"
fi
sed -e "s/^worker_processes auto;/worker_processes $workers;/" \
    -e "s/^worker_cpu_affinity auto;/worker_cpu_affinity $affinity;/" \
    deploy/nginx/zelmo.conf >"$run_dir/zelmo.conf"
mkdir -p "$run_dir/logs" "$run_dir/tmp"
pinned $((n * cpus)) "$nginx_cpus" "$nginx_bin" -p "$run_dir/" -c "$run_dir/zelmo.conf" \
  -e "$run_dir/logs/error.log" -g "daemon off;" &
pids+=($!)
if ! wait_port "$front_port"; then
  echo "run-cluster: nginx did not start:" >&2
  cat "$run_dir/logs/error.log" >&2
  exit 1
fi

echo "zelmo: $n instance(s) on ${addrs[*]}, nginx logs in $run_dir/logs"
echo "each instance K: http://127.0.0.1:$front_port/instances/K/healthz and .../metrics"
echo "open http://127.0.0.1:$front_port/  (Ctrl-C stops everything)"
wait
