#!/usr/bin/env bash
# The whole update pipeline: the korvalen-update process (manifest, downloads, decoding, placing
# the files) against the standard tools on the same published data in the same run.
#   bench/pipeline.sh [BUILD_DIR] [MEGABYTES] [BIG_MIB] [FEW_FILES] [MANY_FILES]
#                                                     (defaults: build-bench, 1000, 1024, 2000, 20000)
# BUILD_DIR is configured (Release, benchmarks on) when it is not yet. Every korvalen-update run
# updates an empty game folder and is followed by md5sum -c over it, so that a wrong update fails
# the benchmark rather than looking fast; the tools' outputs are checked too. The archives are made
# with bzip2 -9 (lbzip2 -9 for files of LARGE_MB and more: the same single stream, on all cores)
# and files.xml with md5sum, so the figures do not rest on our own publisher.
#
# Printed, each ratio on its own line with its target (a time is the median of RUNS rounds, default
# 3, the contenders taking turns in every round; N is the number of cores):
#   P1   cold update of the mixed client of bench/update.sh (MEGABYTES) / (curl -K of every archive
#        + lbzip2 -d -n N of each archive of LARGE_MB (default 8) plain megabytes and more, one after
#        the other + N parallel bzip2 -d (xargs -P) of the others): target <= 1.1. The same on two
#        cores (TWO_CPUS, default 0,1, taskset -c for both sides) against curl -K + lbzip2 -d -n2 +
#        2 parallel bzip2 -d: target <= 1.3.
#   P1b  update of one BIG_MIB MiB file of mixed content (text-like, random, runs of one byte; one
#        lbzip2 -9 stream) / lbzip2 -d -n N of its archive: target <= 1.2; on two cores against
#        lbzip2 -d -n2 (shown, decode.sh's target is <= 1.3). The peak resident memory of those two
#        updates (/usr/bin/time -f %M): target below 24 MB + 6 MB per decoding thread, counting one
#        thread per core the process may use.
#   P7   FEW_FILES files of 1-8 KB through the tests' fault server with DELAY_MS (default 20) added
#        to every answer / curl --parallel --parallel-max K (default 16) on the same addresses:
#        target <= 1.3; the launcher's 8 connections carry 8 of its 16 transfers at once over
#        HTTP/1.1, so the same with --connections K is shown too. The same through nginx with
#        HTTP/2 (TLS from a CA made here, --ca-file) in front of that server (shown).
#   P8   MANY_FILES files of 1-8 KB from nginx on loopback / (curl -K + K parallel bzip2 -d):
#        target <= 1.2.
# The loopback server of P1, P1b and P8 is nginx over plain HTTP/1.1 with keep-alive, so that it is
# never the slower end for either side. PARTS (default "P1 P1b P7 P8") picks parts. The data goes to
# a temporary folder below /tmp, removed at the end (or $BENCH_DIR, which is kept and reused).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build-bench}
megabytes=${2:-1000}
big_mib=${3:-1024}
few_files=${4:-2000}
many_files=${5:-20000}
runs=${RUNS:-3}
delay=${DELAY_MS:-20}
k=${K:-16}
large_mb=${LARGE_MB:-8}
parts=" ${PARTS:-P1 P1b P7 P8} "
need bzip2 lbzip2 md5sum curl nginx openssl python3 cmake awk taskset xargs /usr/bin/time
cores=$(nproc)
two_cpus=${TWO_CPUS:-0,1}
want() { [[ $parts == *" $1 "* ]]; }

build_targets "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALEN_BENCH=ON -- korvalen-update transfers_bench
update="$build/bin/korvalen-update"
driver="$build/bin/transfers_bench"
make_work

# The clients, each as CLIENT/src, kept only until it is published.
make_clients() {
  if want P1 && [ ! -d "$work/mixed/served" ]; then
    sample_data update-client "$work/mixed/src" "$megabytes"
  fi
  # bench/decode.sh's file: pieces of 64 KiB to 4 MiB, text-like (55%), random (35%) or one
  # repeated byte (10%).
  if want P1b && [ ! -d "$work/big/served" ]; then
    sample_data large-file "$work/big/src/game.pak" "$big_mib"
  fi
  # Small files in twenty folders, text-like and random in turn.
  local name count
  for name in few many; do
    count=$([ "$name" = few ] && echo "$few_files" || echo "$many_files")
    { [ "$name" = few ] && want P7; } || { [ "$name" = many ] && want P8; } || continue
    [ -d "$work/$name/served" ] && continue
    KORVALEN_BENCH_LIB="$root/bench" python3 - "$work/$name/src" "$count" <<'PY'
import os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import Sample, put
root, count = sys.argv[1], int(sys.argv[2])
sample = Sample(20270112)
for i in range(count):
    n = sample.rng.randint(1000, 8000)
    put(root, f"d{i % 20:02d}/f{i:05d}.dat", sample.text(n) if i % 2 == 0 else sample.noise(n))
PY
  done
}

# CLIENT/served/<path>.bz2 for every file of CLIENT/src and CLIENT/served/files.xml with the MD5 of
# each plain file and the size of its archive; CLIENT/md5 (md5sum's list), CLIENT/sizes (archive,
# size) and CLIENT/plain (archive, plain size); then CLIENT/src goes.
publish() {  # client folder
  local client=$1 from=$1/src out=$1/served
  [ -d "$out" ] && return 0
  mkdir -p "$out.part"
  (cd "$from" && find . -mindepth 1 -type d -printf '%P\0' | (cd "$out.part" && xargs -0 -r mkdir -p))
  # The largest first, so that no large file starts last; a few files per process.
  # shellcheck disable=SC2016 # the inner shell expands them
  (cd "$from" && find . -type f -printf '%s\t%P\n' | sort -rn | cut -f 2- | tr '\n' '\0' |
    OUT="$out.part" LARGE=$((large_mb * 1000000)) CORES="$cores" xargs -0 -r -n 8 -P "$cores" sh -c '
      for f; do
        if [ "$(stat -c %s "$f")" -ge "$LARGE" ]; then lbzip2 -9 -n "$CORES" -c "$f"; else bzip2 -9 -c "$f"; fi \
          >"$OUT/$f.bz2" || exit 255
      done' sh)
  (cd "$from" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r md5sum) >"$client/md5"
  (cd "$out.part" && find . -type f -name '*.bz2' -printf '%P\t%s\n' | LC_ALL=C sort) >"$client/sizes"
  (cd "$from" && find . -type f -printf '%P.bz2\t%s\n' | LC_ALL=C sort) >"$client/plain"
  manifest_xml "$client/sizes" "$client/md5" >"$out.part/files.xml"
  mv "$out.part" "$out"
  rm -rf "$from"
}

make_clients
clients=()
want P1 && clients+=(mixed)
want P1b && clients+=(big)
want P7 && clients+=(few)
want P8 && clients+=(many)
for c in "${clients[@]}"; do
  publish "$work/$c"
  awk -F '\t' -v name="$c" 'FNR == NR { a += $2; next } { p += $2; n++ }
    END { printf "%-6s %6d files, %8.1f MB, archives %8.1f MB\n", name, n, p / 1e6, a / 1e6 }' \
    "$work/$c/sizes" "$work/$c/plain"
done
echo "$cores cores, two-core runs on $two_cpus, median of $runs rounds"

# The servers: the fault server in front of the few small files (from memory, every answer late),
# and one nginx with plain HTTP from the work folder and HTTPS with HTTP/2 in front of the fault
# server, its upstream connections kept alive so that it adds no connection per request.
if want P7; then
  start_delayed_server "$driver" "$work/few/served" "$delay" "$work/delayed.port"
fi
tls="$work/tls"
make_test_ca "$tls"
plain_port=$(free_port)
proxy=
if want P7; then
  proxy_port=$(free_port)
  proxy=$(nginx_proxy "$proxy_port" "$delayed_port")
fi
start_nginx "$work/nginx" "$tls" "  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$plain_port;
    root $work;
  }
$proxy"
wait_for_port "$plain_port"
[ -z "$proxy" ] || wait_for_port "$proxy_port"
plain_url() { echo "http://127.0.0.1:$plain_port/$1/served/"; }

# Every contender reads its input from the page cache (warm) and starts after a sync, with no
# dirty pages of another to write back.
measure() {  # name, timed command...: adds one sample under name
  sync
  timed "$@"
}
cpus() { [ "$1" = all ] && echo "0-$((cores - 1))" || echo "$two_cpus"; }
threads() { if [ "$1" = all ]; then echo "$cores"; else awk -F, '{ print NF }' <<<"$two_cpus"; fi; }

# korvalen-update into an empty folder, its peak resident memory kept under "name peak"; then the
# folder must hold every file as published.
game="$work/game"
run_update() {  # name, cpus, client, base URL, extra options...
  local name=$1 set=$2 url=$4 rc=0
  shift 4
  measure_peak taskset -c "$set" "$update" --base-url "$url" --dir "$game" "$@" \
    >"$work/update.out" 2>"$work/update.err" || rc=$?
  expect_update "$rc" "You may start the game"
  add_sample "$name peak" "$peak_kib"
}
update_case() {  # name, cpus, client, base URL, extra options...
  local name=$1 client=$3
  rm -rf "$game"
  mkdir -p "$game"
  measure "$name" run_update "$@"
  (cd "$game" && md5sum -c --quiet "$work/$client/md5") || fail "the update of $client is wrong ($name)"
  rm -rf "$game"
}

# curl: one process with every archive in a config file (one after the other, or --parallel);
# then it must have fetched every archive whole.
fetched="$work/curl"
curl_config() {  # client, base URL, config file
  awk -v url="$2" -v out="$fetched" -F '\t' \
    '{ printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", url, $1, out, $1 }' "$work/$1/sizes" >"$3"
}
curl_case() {  # name, cpus, client, config, curl options...
  local name=$1 set=$2 client=$3 config=$4
  shift 4
  rm -rf "$fetched"
  measure "$name" taskset -c "$set" curl -sS --no-progress-meter --fail --create-dirs "$@" -K "$config"
  cmp -s <(cd "$fetched" && find . -type f -printf '%P\t%s\n' | LC_ALL=C sort) "$work/$client/sizes" ||
    fail "curl fetched something else ($name)"
  rm -rf "$fetched"
}

# The tools' decoding, from hard links to the published archives: each archive of LARGE_MB plain
# megabytes and more with lbzip2 -d -n JOBS in turn, then JOBS bzip2 -d processes at once (xargs -P)
# over the others, each with its share of them (the largest first, each to the share with the
# fewest bytes yet): one process per file would time process starts on a busy machine.
unpacked="$work/unpacked"
declare -A decoded_once
decode_case() {  # name, cpus, client, jobs
  local name=$1 set=$2 client=$3 jobs=$4
  rm -rf "$unpacked" "$work/shares"
  cp -al "$work/$client/served" "$unpacked"
  rm -f "$unpacked/files.xml"
  mkdir -p "$work/shares"
  awk -F '\t' -v large=$((large_mb * 1000000)) -v dir="$unpacked/" '$2 >= large { print dir $1 }' \
    "$work/$client/plain" >"$work/large.list"
  awk -F '\t' -v large=$((large_mb * 1000000)) '$2 < large' "$work/$client/plain" | sort -t $'\t' -k2,2rn |
    awk -F '\t' -v dir="$unpacked/" -v jobs="$jobs" -v out="$work/shares/" '
      {
        best = 0
        for (j = 1; j < jobs; ++j) if (bytes[j] < bytes[best]) best = j
        bytes[best] += $2
        print dir $1 >(out best)
      }'
  measure "$name" decode_all "$set" "$jobs"
  if [ -z "${decoded_once[$name]:-}" ]; then
    (cd "$unpacked" && md5sum -c --quiet "$work/$client/md5") || fail "the tools decoded something else ($name)"
    decoded_once[$name]=1
  fi
  rm -rf "$unpacked" "$work/shares"
}
decode_all() {  # cpus, jobs
  if [ -s "$work/large.list" ]; then
    taskset -c "$1" xargs -d '\n' -n 1 lbzip2 -d -k -f -n "$2" <"$work/large.list"
  fi
  # shellcheck disable=SC2016 # the inner shell expands it
  find "$work/shares" -type f | taskset -c "$1" xargs -d '\n' -r -n 1 -P "$2" \
    sh -c 'xargs -d "\n" bzip2 -d -k -f <"$1"' sh
}

# lbzip2 -d of the one large archive into a file that does not exist yet.
big_out="$work/big.out"
lbzip2_case() {  # name, cpus, jobs
  rm -f "$big_out"
  # shellcheck disable=SC2016 # the inner shell expands them
  measure "$1" taskset -c "$2" sh -c 'lbzip2 -d -n "$1" -c "$2" >"$3"' sh "$3" "$work/big/served/game.pak.bz2" "$big_out"
  if [ -z "${decoded_once[$1]:-}" ]; then
    [ "$(md5sum <"$big_out" | cut -c 1-32)" = "$(cut -c 1-32 "$work/big/md5")" ] || fail "lbzip2 decoded something else"
    decoded_once[$1]=1
  fi
  rm -f "$big_out"
}

# All-core rounds before two-core ones in every part: on this virtual machine a run on every core
# that follows a long one on two is slowed while the idle processors come back.
if want P1; then
  warm "$work/mixed/served"
  curl_config mixed "$(plain_url mixed)" "$work/mixed.curl"
  for on in all two; do
    set=$(cpus "$on")
    n=$(threads "$on")
    for round in $(seq "$runs"); do
      update_case "P1 $on update" "$set" mixed "$(plain_url mixed)"
      curl_case "P1 $on curl" "$set" mixed "$work/mixed.curl"
      decode_case "P1 $on decode" "$set" mixed "$n"
      echo "P1 on $on cores: round $round of $runs done" >&2
    done
  done
fi
if want P1b; then
  warm "$work/big/served"
  for on in all two; do
    set=$(cpus "$on")
    n=$(threads "$on")
    for round in $(seq "$runs"); do
      update_case "P1b $on update" "$set" big "$(plain_url big)"
      lbzip2_case "P1b $on lbzip2" "$set" "$n"
      echo "P1b on $on cores: round $round of $runs done" >&2
    done
  done
fi
if want P7; then
  curl_config few "http://127.0.0.1:$delayed_port/" "$work/few-delayed.curl"
  curl_config few "https://127.0.0.1:$proxy_port/" "$work/few-h2.curl"
  set=$(cpus all)
  for round in $(seq "$runs"); do
    update_case "P7 delayed update" "$set" few "http://127.0.0.1:$delayed_port/"
    update_case "P7 delayed update k" "$set" few "http://127.0.0.1:$delayed_port/" --connections "$k"
    curl_case "P7 delayed curl" "$set" few "$work/few-delayed.curl" --parallel --parallel-max "$k"
    update_case "P7 h2 update" "$set" few "https://127.0.0.1:$proxy_port/" --ca-file "$tls/ca.pem"
    curl_case "P7 h2 curl" "$set" few "$work/few-h2.curl" --parallel --parallel-max "$k" --cacert "$tls/ca.pem"
    echo "P7: round $round of $runs done" >&2
  done
fi
if want P8; then
  warm "$work/many/served"
  curl_config many "$(plain_url many)" "$work/many.curl"
  set=$(cpus all)
  for round in $(seq "$runs"); do
    update_case "P8 update" "$set" many "$(plain_url many)"
    curl_case "P8 curl" "$set" many "$work/many.curl"
    decode_case "P8 decode" "$set" many "$k"
    echo "P8: round $round of $runs done" >&2
  done
fi

# The figures.
s() { median "$1"; }
mb() { calc "$(most "$1 peak") * 1024 / 1000000"; }
line() {  # label, ratio, target operator and value ("<= 1.1"), or nothing
  if [ -n "${3:-}" ]; then
    printf '%-78s %7.3f  (target %s, %s)\n' "$1" "$2" "$3" "$(verdict "$2 $3")"
  else
    printf '%-78s %7.3f\n' "$1" "$2"
  fi
}
echo
printf '%-44s %10s %10s %10s %10s\n' "seconds (median)" "update" "curl" "decoding" "peak MB"
if want P1; then
  for on in all two; do
    printf '%-44s %10.3f %10.3f %10.3f %10.1f\n' "P1 mixed client, $(threads "$on") cores" "$(s "P1 $on update")" \
      "$(s "P1 $on curl")" "$(s "P1 $on decode")" "$(mb "P1 $on update")"
  done
fi
if want P1b; then
  for on in all two; do
    printf '%-44s %10.3f %10s %10.3f %10.1f\n' "P1b one $big_mib MiB file, $(threads "$on") cores" \
      "$(s "P1b $on update")" - "$(s "P1b $on lbzip2")" "$(mb "P1b $on update")"
  done
fi
if want P7; then
  printf '%-44s %10.3f %10.3f %10s %10.1f\n' "P7 $few_files files, HTTP/1.1, $delay ms per request" \
    "$(s "P7 delayed update")" "$(s "P7 delayed curl")" - "$(mb "P7 delayed update")"
  printf '%-44s %10.3f %10.3f %10s %10.1f\n' "P7 the same, --connections $k" \
    "$(s "P7 delayed update k")" "$(s "P7 delayed curl")" - "$(mb "P7 delayed update k")"
  printf '%-44s %10.3f %10.3f %10s %10.1f\n' "P7 $few_files files, nginx HTTP/2, $delay ms" \
    "$(s "P7 h2 update")" "$(s "P7 h2 curl")" - "$(mb "P7 h2 update")"
fi
if want P8; then
  printf '%-44s %10.3f %10.3f %10.3f %10.1f\n' "P8 $many_files files on loopback" "$(s "P8 update")" \
    "$(s "P8 curl")" "$(s "P8 decode")" "$(mb "P8 update")"
fi
echo
if want P1; then
  line "P1 update / (curl -K + lbzip2 -d -n$cores + $cores x bzip2 -d), $cores cores" \
    "$(calc "$(s "P1 all update") / ($(s "P1 all curl") + $(s "P1 all decode"))")" "<= 1.1"
  line "P1 update / (curl -K + lbzip2 -d -n2 + 2 x bzip2 -d), taskset -c $two_cpus" \
    "$(calc "$(s "P1 two update") / ($(s "P1 two curl") + $(s "P1 two decode"))")" "<= 1.3"
fi
if want P1b; then
  line "P1b update of one $big_mib MiB file / lbzip2 -d -n$cores, $cores cores" \
    "$(calc "$(s "P1b all update") / $(s "P1b all lbzip2")")" "<= 1.2"
  line "P1b update of one $big_mib MiB file / lbzip2 -d -n2, taskset -c $two_cpus" \
    "$(calc "$(s "P1b two update") / $(s "P1b two lbzip2")")" "<= 1.3"
  for on in all two; do
    n=$(threads "$on")
    line "P1b peak RSS of that update on $n cores, MB" "$(mb "P1b $on update")" "< $((24 + 6 * n))"
  done
fi
if want P7; then
  line "P7 update / curl --parallel --parallel-max $k, HTTP/1.1, $delay ms per request" \
    "$(calc "$(s "P7 delayed update") / $(s "P7 delayed curl")")" "<= 1.3"
  line "P7 the same with korvalen-update --connections $k (the launcher keeps 8)" \
    "$(calc "$(s "P7 delayed update k") / $(s "P7 delayed curl")")" "<= 1.3"
  line "P7 update / curl --parallel --parallel-max $k, nginx HTTP/2, $delay ms per request" \
    "$(calc "$(s "P7 h2 update") / $(s "P7 h2 curl")")"
fi
if want P8; then
  line "P8 update / (curl -K + $k x bzip2 -d), $many_files files on loopback" \
    "$(calc "$(s "P8 update") / ($(s "P8 curl") + $(s "P8 decode"))")" "<= 1.2"
fi
