#!/usr/bin/env bash
# Concurrent transfers: HttpTransfers against curl --parallel on the same addresses in the same
# run, both writing one file per address.
#   bench/transfers.sh [BUILD_DIR] [FILES] [DELAY_MS] [K]      (defaults: build, 2000, 20, 16)
# Builds transfers_bench in BUILD_DIR (switching KORVALEN_BENCH on there). FILES small files of 1 to
# 8 KB are served three ways on 127.0.0.1:
#   1. by the tests' fault server, HTTP/1.1 with keep-alive, every answer DELAY_MS late (a server
#      that far away): HttpTransfers with K at once ÷ curl --parallel --parallel-max K (target <= 1.3)
#   2. by nginx over HTTPS with HTTP/2 in front of that delayed server (one connection, K streams)
#   3. by nginx over HTTPS with HTTP/2 from its own folder, nothing added
# RUNS=N (default 3) gives the median of N rounds; the contenders take turns in every round. The
# data goes to a temporary folder below /tmp (or $BENCH_DIR, which is kept).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
files=${2:-2000}
delay=${3:-20}
k=${4:-16}
runs=${RUNS:-3}
need curl nginx openssl python3 cmake awk md5sum

build_targets "$build" -DKORVALEN_BENCH=ON -- transfers_bench
driver="$build/bin/transfers_bench"
make_work

# The files, in twenty folders.
sample_data random-files "$work/files" "$files" bz2
(cd "$work/files" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/paths"
expected=$(cd "$work/files" && xargs cat <"$work/paths" | md5sum)

start_delayed_server "$driver" "$work/files" "$delay" "$work/delayed.port"

# nginx with a certificate from a CA made here: one server from the folder, one in front of the
# delayed server.
tls="$work/tls"
make_test_ca "$tls"
static_port=$(free_port)
proxy_port=$(free_port)
start_nginx "$work/nginx" "$tls" "  log_format serial '\$connection \$server_protocol \$status \$request_uri';
  access_log $work/nginx/access.log serial;
  server {
    listen 127.0.0.1:$static_port ssl http2;
    root $work/files;
  }
$(nginx_proxy "$proxy_port" "$delayed_port")"
wait_for_port "$static_port"
wait_for_port "$proxy_port"

# One list of addresses and one curl config per way of serving, the same output names for both.
declare -A base=(
  [delayed]="http://127.0.0.1:$delayed_port/"
  [h2-delayed]="https://127.0.0.1:$proxy_port/"
  [h2]="https://127.0.0.1:$static_port/"
)
out="$work/out"
for way in "${!base[@]}"; do
  awk -v base="${base[$way]}" '{ print base $0 }' "$work/paths" >"$work/$way.list"
  awk -v out="$out" '{ printf "url = \"%s\"\noutput = \"%s/%d\"\n", $0, out, NR - 1 }' \
    "$work/$way.list" >"$work/$way.curl"
done

run_engine() {  # way
  local ca=()
  [ "$1" = delayed ] || ca=("$tls/ca.pem")
  "$driver" fetch "$work/$1.list" "$out" "$k" "${ca[@]}" >/dev/null
}
run_curl() {  # way
  local ca=()
  [ "$1" = delayed ] || ca=(--cacert "$tls/ca.pem")
  curl -sS --no-progress-meter --fail --parallel --parallel-max "$k" "${ca[@]}" -K "$work/$1.curl"
}
check_output() {  # who, way
  local got
  got=$(for ((i = 0; i < files; i++)); do cat "$out/$i"; done | md5sum)
  [ "$got" = "$expected" ] || fail "$1 fetched something else over $2"
}
connections() {  # distinct nginx connections in the log since the last call (the log is emptied)
  local n
  n=$(awk '{ print $1 }' "$work/nginx/access.log" | sort -u | wc -l)
  : >"$work/nginx/access.log"
  echo "$n"
}

declare -A conns
for round in $(seq "$runs"); do
  for way in delayed h2-delayed h2; do
    for who in engine curl; do
      rm -rf "$out"
      mkdir -p "$out"
      connections >/dev/null
      timed "$way $who" "run_$who" "$way"
      conns[$way,$who]=$(connections)
      check_output "$who" "$way"
    done
  done
  echo "round $round of $runs done" >&2
done

printf '%d files of 1-8 KB, %d at once, median of %d rounds, %d cores\n' "$files" "$k" "$runs" "$(nproc)"
printf '%-44s %10s %10s %8s %s\n' "" "engine s" "curl s" "ratio" "connections (engine, curl)"
for way in delayed h2-delayed h2; do
  e=$(median "$way engine")
  c=$(median "$way curl")
  case $way in
    delayed) label="HTTP/1.1 keep-alive, ${delay} ms added per request"; used="n/a" ;;
    h2-delayed) label="nginx HTTP/2, ${delay} ms added per request"; used="${conns[$way,engine]}, ${conns[$way,curl]}" ;;
    h2) label="nginx HTTP/2 from its folder"; used="${conns[$way,engine]}, ${conns[$way,curl]}" ;;
  esac
  printf '%-44s %10.3f %10.3f %8.2f %s\n' "$label" "$e" "$c" "$(calc "$e / $c")" "$used"
done
