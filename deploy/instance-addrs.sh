# Sourced by the proxy configuration generators (deploy/nginx/gen-upstreams.sh,
# deploy/haproxy/gen-haproxy.sh): checks the instance addresses they are
# given and ends the script with status 2 and a message otherwise.
#   check_instance_addrs HOST:PORT...
# At most 16 instances, since an id's first hex digit picks one.
check_instance_addrs() {
  if (($# > 16)); then
    echo "$0: at most 16 instances (an id's first hex digit picks one)" >&2
    exit 2
  fi
  local a
  for a in "$@"; do
    if [[ ! "$a" =~ ^[^[:space:]\;]+:[0-9]+$ ]]; then
      echo "$0: not a HOST:PORT: $a" >&2
      exit 2
    fi
  done
}
