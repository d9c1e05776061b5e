#!/usr/bin/env bash
# Update benchmark: korvalen-update against curl, bzip2 -d and md5sum on the same files in the same
# run, all served by a plain static HTTP server on 127.0.0.1.
#   bench/update.sh [BUILD_DIR] [MEGABYTES] [BIG_MIB]     (defaults: build, 320, 1024)
# Builds korvalen-update in BUILD_DIR first (configuring it from this tree when it is not yet
# configured). The sample client, its archives and files.xml are made with bzip2 and md5sum
# (the one large file of the memory test with lbzip2 when it is there: the same single stream,
# on all cores), so the figures do not rest on our own publisher. RUNS=N (default 3) takes the best of N
# rounds of every timed command. The data goes to a temporary folder below /tmp (or $BENCH_DIR,
# which is kept).
#
# Printed: the update into an empty folder against the larger of "download every archive" and
# "unpack every archive one after the other" (target: ratio <= 1.15, the overlap of download and
# extraction works and the hand-overs cost nothing that shows); a full check against md5sum over
# the same files (target <= 1.10); the peak resident memory of an update of one BIG_MIB file
# (target < 40 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
megabytes=${2:-320}
big_mib=${3:-1024}
runs=${RUNS:-3}
for tool in bzip2 md5sum curl python3 cmake awk; do
  command -v "$tool" >/dev/null || { echo "bench/update.sh: $tool is missing (scripts/deps)" >&2; exit 1; }
done
cores=$(nproc)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target korvalen-update >/dev/null
update="$build/bin/korvalen-update"

work=${BENCH_DIR:-$(mktemp -d /tmp/korvalen-bench-update.XXXXXX)}
mkdir -p "$work"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
now() { date +%s.%N; }

# The client: three large files (text-like, random, both interleaved), a hundred-odd medium ones
# of the three kinds, and a few hundred small text-like ones in nested folders, from one byte up.
src="$work/client"
KORVALEN_BENCH_LIB="$root/bench" /usr/bin/env python3 - "$src" "$megabytes" <<'PY'
import math, os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import Sample, put as put_in
root, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
sample = Sample(20270105)
rng, text, noise, mixed = sample.rng, sample.text, sample.noise, sample.mixed

def put(rel, data):
    return put_in(root, rel, data)

left = total
for rel, make, share in [("data/world.pak", text, 0.15), ("media/intro.bik", noise, 0.12),
                         ("data/assets.pak", mixed, 0.15)]:
    left -= put(rel, make(int(total * share)))
for i in range(300):
    n = int(math.exp(rng.uniform(0, math.log(200_000))))
    left -= put(f"ui/l{i % 5}/m{i % 17}/file{i:04d}.{('txt', 'xml', 'lua', 'ini')[i % 4]}", text(n))
i = 0
while left > 0:
    n = min(left, rng.randint(300_000, 3_000_000))
    left -= put(f"data/zone{i % 7}/part{i:04d}.dat", (text, noise, mixed)[i % 3](n))
    i += 1
PY

# OUT/<path>.bz2 for every file of SRC (bzip2 -9, one file per process, all cores) and
# OUT/files.xml with the MD5 of each plain file and the size of its archive, sorted by path.
publish() {  # src, out[, compressor]
  local from=$1 out=$2
  export COMPRESSOR=${3:-bzip2 -9}  # not BZIP: bzip2 reads that as its options
  mkdir -p "$out"
  (cd "$from" && find . -mindepth 1 -type d -printf '%P\0' | (cd "$out" && xargs -0 -r mkdir -p))
  # shellcheck disable=SC2016 # the inner shell expands them, one file at a time
  (cd "$from" && find . -type f -printf '%P\0' | OUT="$out" xargs -0 -r -n 1 -P "$cores" \
    sh -c '$COMPRESSOR -c "$1" >"$OUT/$1.bz2"' sh)
  (cd "$from" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r md5sum) >"$out.md5"
  (cd "$out" && find . -type f -name '*.bz2' -printf '%P\t%s\n') >"$out.sizes"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<files>'
    printf '  <header timestamp="%X"/>\n' "$(date +%s)"
    awk -F '\t' 'FNR == NR { size[substr($1, 1, length($1) - 4)] = $2; next }
      {
        hash = toupper(substr($0, 1, 32)); path = substr($0, 35); archive = size[path]
        gsub(/&/, "\\&amp;", path); gsub(/</, "\\&lt;", path); gsub(/"/, "\\&quot;", path)
        gsub(/\//, "\\", path)
        printf "  <file path=\"%s\" hash=\"%s\" size=\"%s\"/>\n", path, hash, archive
      }' "$out.sizes" "$out.md5"
    echo '</files>'
  } >"$out/files.xml"
}
served="$work/served"
publish "$src" "$served"

in_bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
archive_bytes=$(awk -F '\t' '{ s += $2 } END { printf "%.0f", s }' "$served.sizes")
files=$(wc -l <"$served.md5")
largest=$(find "$src" -type f -printf '%s\n' | sort -n | tail -1)
printf 'client: %d files, %.1f MB (largest %.1f MB), archives %.1f MB, %d cores\n' "$files" \
  "$(calc "$in_bytes / 1000000")" "$(calc "$largest / 1000000")" "$(calc "$archive_bytes / 1000000")" "$cores"

# Python's static server (one thread per connection, HTTP/1.0) serves every contender alike.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench/update.sh: the HTTP server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/served/"

# Every contender reads from the page cache and starts with no dirty pages of another.
warm() { find "$@" -type f -print0 | xargs -0 cat >/dev/null; }
declare -A seconds
measure() {  # name, setup command, timed command...: keeps the best time under name
  local name=$1 setup=$2 t0 t1 s
  shift 2
  $setup
  sync
  t0=$(now)
  "$@"
  t1=$(now)
  s=$(calc "$t1 - $t0")
  if [ -z "${seconds[$name]:-}" ] || awk "BEGIN { exit !($s < ${seconds[$name]}) }"; then seconds[$name]=$s; fi
}
expect_status() {  # log, status text, exit code
  local got
  got=$(tail -1 "$1")
  if [ "$3" -ne 0 ] || [ "$got" != "$2" ]; then
    echo "bench/update.sh: korvalen-update ended with exit status $3 and \"$got\", not \"$2\"" >&2
    tail -5 "$work/update.err" >&2
    exit 1
  fi
}

game="$work/game"
fresh_game() { rm -rf "$game"; mkdir -p "$game"; }
run_update() {
  local rc=0
  "$update" --base-url "$url" --dir "$game" >"$work/update.out" 2>"$work/update.err" || rc=$?
  expect_status "$work/update.out" "You may start the game" "$rc"
}

# curl: one process with every address in a config file, one after the other; several times
# faster than one process per file, and as sequential as the launcher.
curled="$work/curl"
awk -v url="$url" -v out="$curled" -F '\t' \
  '{ printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", url, $1, out, $1 }' "$served.sizes" >"$work/curl.cfg"
fresh_curl() { rm -rf "$curled"; }
run_curl() { curl -sS --fail --create-dirs -K "$work/curl.cfg"; }

# bzip2 -d: one process over every archive in turn (-k keeps the hard-linked archives, -f lets
# it read them).
unpacked="$work/bunzip2"
fresh_unpacked() { rm -rf "$unpacked"; cp -al "$served" "$unpacked"; rm -f "$unpacked/files.xml"; }
run_bunzip2() { find "$unpacked" -type f -name '*.bz2' -print0 | xargs -0 -r bzip2 -d -k -f; }

# The full check of the complete folder against md5sum over the same files, both from the cache.
run_full_check() {
  local rc=0
  "$update" --base-url "$url" --dir "$game" --full-check >"$work/update.out" 2>"$work/update.err" || rc=$?
  expect_status "$work/update.out" "All files are up to date" "$rc"
}
run_md5sum() { (cd "$game" && md5sum -c --quiet "$served.md5"); }

# The contenders take turns in every round, so that a burst of load from elsewhere on the
# machine does not fall on one of them only.
warm "$served"
for round in $(seq "$runs"); do
  measure "korvalen-update into an empty folder" fresh_game run_update
  measure "curl, every archive" fresh_curl run_curl
  measure "bzip2 -d, every archive in turn" fresh_unpacked run_bunzip2
  warm "$game"
  measure "korvalen-update --full-check" : run_full_check
  measure "md5sum -c, the same files" : run_md5sum
  echo "round $round of $runs done" >&2
done
(cd "$game" && md5sum -c --quiet "$served.md5") || { echo "bench/update.sh: the update is wrong" >&2; exit 1; }
cmp <(cd "$curled" && find . -type f -name '*.bz2' -printf '%P\t%s\n' | sort) <(sort "$served.sizes") >/dev/null ||
  { echo "bench/update.sh: curl fetched something else" >&2; exit 1; }
rm -rf "$curled" "$unpacked"

# Peak resident memory while one large random file (incompressible: its archive is as large as
# it is) downloads and unpacks.
rm -rf "$src" "$game"
big_src="$work/big-client"
mkdir -p "$big_src"
head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$big_src/big.pak"
big_served="$work/served-big"
# One file gives bzip2 one core; lbzip2 writes the same single stream on all of them.
big_bzip="bzip2 -9"
command -v lbzip2 >/dev/null && big_bzip="lbzip2 -9 -n $cores"
publish "$big_src" "$big_served" "$big_bzip"
rm -rf "$big_src"
big_game="$work/big-game"
mkdir -p "$big_game"
peak_kib=
big_rc=0
big_t0=$(now)
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v -o "$work/time.txt" "$update" --base-url "http://127.0.0.1:$port/served-big/" \
    --dir "$big_game" >"$work/update.out" 2>"$work/update.err" || big_rc=$?
  peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")
else  # without GNU time: the high-water mark as the process last reported it
  "$update" --base-url "http://127.0.0.1:$port/served-big/" --dir "$big_game" \
    >"$work/update.out" 2>"$work/update.err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$hwm" ] && peak_kib=$hwm
    sleep 0.05
  done
  wait "$pid" || big_rc=$?
fi
big_seconds=$(calc "$(now) - $big_t0")
[ -n "$peak_kib" ] || { echo "bench/update.sh: the peak resident memory could not be read" >&2; exit 1; }
expect_status "$work/update.out" "You may start the game" "$big_rc"
(cd "$big_game" && md5sum -c --quiet "$big_served.md5") ||
  { echo "bench/update.sh: the large update is wrong" >&2; exit 1; }

ours=${seconds["korvalen-update into an empty folder"]}
download=${seconds["curl, every archive"]}
unpack=${seconds["bzip2 -d, every archive in turn"]}
check=${seconds["korvalen-update --full-check"]}
md5=${seconds["md5sum -c, the same files"]}
slower=$(awk "BEGIN { print ($download > $unpack) ? $download : $unpack }")
printf '\n%-40s %9s %9s\n' "best of $runs" "seconds" "MB/s"
for name in "korvalen-update into an empty folder" "curl, every archive" "bzip2 -d, every archive in turn" \
  "korvalen-update --full-check" "md5sum -c, the same files"; do
  s=${seconds[$name]}
  printf '%-40s %9.2f %9.1f\n' "$name" "$s" "$(calc "$in_bytes / $s / 1000000")"
done
printf "(MB/s of plain client bytes; curl moves %.1f MB of archives)\n" "$(calc "$archive_bytes / 1000000")"
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }
r1=$(calc "$ours / $slower")
r2=$(calc "$check / $md5")
peak_mb=$(calc "$peak_kib * 1024 / 1000000")
printf '\n%-58s %7.3f  (target <= 1.15, %s)\n' "update / max(curl, bzip2 -d)" "$r1" "$(verdict "$r1 <= 1.15")"
printf '%-58s %7.3f  (target <= 1.10, %s)\n' "full check / md5sum" "$r2" "$(verdict "$r2 <= 1.10")"
printf '%-58s %7.1f  (target < 40, %s)\n' "peak RSS of an update of one $big_mib MiB file, MB" "$peak_mb" \
  "$(verdict "$peak_mb < 40")"
printf '(that update took %.1f s)\n' "$big_seconds"
