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
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
megabytes=${2:-320}
big_mib=${3:-1024}
runs=${RUNS:-3}
need bzip2 md5sum curl python3 cmake awk /usr/bin/time
cores=$(nproc)

build_targets "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- korvalen-update
update="$build/bin/korvalen-update"
make_work

# The client: three large files (text-like, random, both interleaved), a hundred-odd medium ones
# of the three kinds, and a few hundred small text-like ones in nested folders, from one byte up.
src="$work/client"
sample_data update-client "$src" "$megabytes"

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
  manifest_xml "$out.sizes" "$out.md5" >"$out/files.xml"
}
served="$work/served"
publish "$src" "$served"

in_bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
archive_bytes=$(awk -F '\t' '{ s += $2 } END { printf "%.0f", s }' "$served.sizes")
files=$(wc -l <"$served.md5")
largest=$(find "$src" -type f -printf '%s\n' | sort -n | tail -1)
printf 'client: %d files, %.1f MB (largest %.1f MB), archives %.1f MB, %d cores\n' "$files" \
  "$(calc "$in_bytes / 1000000")" "$(calc "$largest / 1000000")" "$(calc "$archive_bytes / 1000000")" "$cores"

# Python's static server serves every contender alike.
start_static_server "$work"
url="http://127.0.0.1:$server_port/served/"

# Every contender reads from the page cache and starts with no dirty pages of another.
measure() {  # name, setup command, timed command...: a sample under name
  local name=$1 setup=$2
  shift 2
  $setup
  sync
  timed "$name" "$@"
}

game="$work/game"
fresh_game() { rm -rf "$game"; mkdir -p "$game"; }
run_update() {
  local rc=0
  "$update" --base-url "$url" --dir "$game" >"$work/update.out" 2>"$work/update.err" || rc=$?
  expect_update "$rc" "You may start the game"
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
  expect_update "$rc" "All files are up to date"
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
(cd "$game" && md5sum -c --quiet "$served.md5") || fail "the update is wrong"
cmp <(cd "$curled" && find . -type f -name '*.bz2' -printf '%P\t%s\n' | sort) <(sort "$served.sizes") >/dev/null ||
  fail "curl fetched something else"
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
big_rc=0
big_t0=$(now)
measure_peak "$update" --base-url "http://127.0.0.1:$server_port/served-big/" --dir "$big_game" \
  >"$work/update.out" 2>"$work/update.err" || big_rc=$?
big_seconds=$(calc "$(now) - $big_t0")
expect_update "$big_rc" "You may start the game"
(cd "$big_game" && md5sum -c --quiet "$big_served.md5") || fail "the large update is wrong"

ours=$(least "korvalen-update into an empty folder")
download=$(least "curl, every archive")
unpack=$(least "bzip2 -d, every archive in turn")
check=$(least "korvalen-update --full-check")
md5=$(least "md5sum -c, the same files")
slower=$(awk "BEGIN { print ($download > $unpack) ? $download : $unpack }")
printf '\n%-40s %9s %9s\n' "best of $runs" "seconds" "MB/s"
for name in "korvalen-update into an empty folder" "curl, every archive" "bzip2 -d, every archive in turn" \
  "korvalen-update --full-check" "md5sum -c, the same files"; do
  s=$(least "$name")
  printf '%-40s %9.2f %9.1f\n' "$name" "$s" "$(calc "$in_bytes / $s / 1000000")"
done
printf "(MB/s of plain client bytes; curl moves %.1f MB of archives)\n" "$(calc "$archive_bytes / 1000000")"
r1=$(calc "$ours / $slower")
r2=$(calc "$check / $md5")
peak_mb=$(calc "$peak_kib * 1024 / 1000000")
printf '\n%-58s %7.3f  (target <= 1.15, %s)\n' "update / max(curl, bzip2 -d)" "$r1" "$(verdict "$r1 <= 1.15")"
printf '%-58s %7.3f  (target <= 1.10, %s)\n' "full check / md5sum" "$r2" "$(verdict "$r2 <= 1.10")"
printf '%-58s %7.1f  (target < 40, %s)\n' "peak RSS of an update of one $big_mib MiB file, MB" "$peak_mb" \
  "$(verdict "$peak_mb < 40")"
printf '(that update took %.1f s)\n' "$big_seconds"
