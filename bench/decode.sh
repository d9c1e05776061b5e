#!/usr/bin/env bash
# Block-parallel bzip2 decoding: one large file of mixed content (text-like bytes, random bytes
# and long runs of one byte, from bench/sampledata.py), published by korvalen-publish as the
# launcher receives it, unpacked by the block decoder (bzip2_decode_bench) and by lbzip2 -d from
# the same archive in the same run: on every core against lbzip2 -d -n16, and on two cores
# (taskset -c 0,1) against lbzip2 -d -n2. Also the peak resident memory of the decoder, the speed
# of its mark scan alone, and one core's speed on the archive's first BLOCKS blocks (default 128):
# the block inflater against libbz2 on the same blocks, on the stream as it is and on each block
# re-wrapped as a stream of its own.
#   bench/decode.sh [BUILD_DIR] [MIB]      (defaults: build-bench, 1024)
# BUILD_DIR is configured (Release, benchmarks on, no tests) when it is not yet. RUNS=N (default 3)
# takes the median of N rounds of every timed command. The data goes to a temporary folder below
# /tmp (or $BENCH_DIR, which is kept).
#
# Targets: all cores / lbzip2 -n16 <= 1.2; two cores / lbzip2 -n2 <= 1.3; peak RSS below
# 24 MB + 6 MB per decoding thread; the inflater on one core >= 1.2 times libbz2's speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build-bench}
mib=${2:-1024}
runs=${RUNS:-3}
need lbzip2 python3 cmake awk taskset cmp

build_targets "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALEN_BENCH=ON -DKORVALEN_TESTS=OFF -- \
  bzip2_decode_bench korvalen-publish
driver="$build/bin/bzip2_decode_bench"
publish="$build/bin/korvalen-publish"
make_work

# The file: pieces of 64 KiB to 4 MiB, text-like (55%), random (35%) or one repeated byte (10%),
# as bench/publish.sh makes its large file.
src="$work/client"
sample_data large-file "$src/game.pak" "$mib"
"$publish" --source "$src" --out "$work/publish" --jobs "$(nproc)" >/dev/null
archive="$work/publish/current/game.pak.bz2"
plain_bytes=$(stat -c %s "$src/game.pak")
archive_bytes=$(stat -c %s "$archive")
out="$work/out"

# shellcheck disable=SC2120 # round passes the prefix
ours() {  # [taskset prefix...] : prints the driver's line
  "$@" "$driver" decode "$archive" "$out"
}
theirs() {  # threads [taskset prefix...]
  local n=$1; shift
  "$@" lbzip2 -d -n "$n" -c "$archive" >"$out"
}

# Both give the file back.
warm "$archive"
rm -f "$out"
ours >/dev/null
cmp -s "$out" "$src/game.pak" || fail "the block decoder gives other bytes"
rm -f "$out"
theirs 16
cmp -s "$out" "$src/game.pak" || fail "lbzip2 gives other bytes"

declare -A threads
round() {  # name, then the command; the driver's line is kept for its peak and its threads
  local name=$1 line
  shift
  # Each writes a file that does not exist yet, after a sync: neither truncating the last round's
  # output nor writing back its pages is timed.
  rm -f "$out"
  sync
  timed "$name" "$@" >"$work/line"
  line=$(cat "$work/line")
  if [ -n "$line" ]; then
    add_sample "$name peak" "$(echo "$line" | awk '{ for (i = 1; i < NF; ++i) if ($i == "peak_rss_mb") print $(i + 1) }')"
    threads[$name]=$(echo "$line" | awk '{ for (i = 1; i < NF; ++i) if ($i == "threads") print $(i + 1) }')
  fi
}
# All-core rounds first, then two-core ones: on this virtual machine a run on every core that
# follows a long one on two is slowed while the idle processors come back, whichever tool it is.
for ((r = 0; r < runs; ++r)); do
  round "block decoder, all cores" ours
  round "lbzip2 -d -n16" theirs 16
done
for ((r = 0; r < runs; ++r)); do
  round "block decoder, taskset -c 0,1" ours taskset -c 0,1
  round "lbzip2 -d -n2, taskset -c 0,1" theirs 2 taskset -c 0,1
done
rm -f "$out"

printf 'file: %.1f MB of mixed content, archive %.1f MB (korvalen-publish), %d cores, median of %d\n' \
  "$(calc "$plain_bytes / 1000000")" "$(calc "$archive_bytes / 1000000")" "$(nproc)" "$runs"
printf '\n%-34s %9s %9s %9s %12s %12s\n' "" "seconds" "MB/s" "ratio" "peak RSS MB" "RSS target"
report() {  # ours, theirs
  local s_ours s_theirs
  s_ours=$(median "$1")
  s_theirs=$(median "$2")
  printf '%-34s %9.2f %9.1f %9.2f %12.1f %12.1f\n' "$1" "$s_ours" "$(calc "$plain_bytes / $s_ours / 1000000")" \
    "$(calc "$s_ours / $s_theirs")" "$(most "$1 peak")" "$(calc "24 + 6 * ${threads[$1]}")"
  printf '%-34s %9.2f %9.1f\n' "$2" "$s_theirs" "$(calc "$plain_bytes / $s_theirs / 1000000")"
}
report "block decoder, all cores" "lbzip2 -d -n16"
report "block decoder, taskset -c 0,1" "lbzip2 -d -n2, taskset -c 0,1"
echo
echo "ratio: the block decoder's time over lbzip2's on the same archive (targets: <= 1.2 on all cores,"
echo "<= 1.3 on two); RSS target: 24 MB + 6 MB per decoding thread (${threads["block decoder, all cores"]} and 2 here)."
echo
echo "mark scan alone, over the archive in memory, against reading each of its bytes once:"
echo "  $("$driver" scan "$archive")"

# One core, the same blocks: the inflater against libbz2 (each figure the median of RUNS).
blocks=${BLOCKS:-128}
for ((r = 0; r < runs; ++r)); do
  line=$(taskset -c 0 "$driver" blocks "$archive" "$blocks")
  for field in libbz2_stream_mb_per_s libbz2_blocks_mb_per_s inflater_mb_per_s plain_mb blocks; do
    add_sample "one core $field" "$(echo "$line" | awk -v f="$field" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }')"
  done
done
rate() { median "one core $1"; }
echo
printf 'one core (taskset -c 0), the first %d blocks (%.1f MB unpacked), median of %d:\n' \
  "$(rate blocks)" "$(rate plain_mb)" "$runs"
printf '  %-34s %9s %9s\n' "" "MB/s" "ratio"
printf '  %-34s %9.1f\n' "libbz2, the stream as it is" "$(rate libbz2_stream_mb_per_s)"
printf '  %-34s %9.1f %9.2f\n' "libbz2, each block re-wrapped" "$(rate libbz2_blocks_mb_per_s)" \
  "$(calc "$(rate libbz2_blocks_mb_per_s) / $(rate libbz2_stream_mb_per_s)")"
printf '  %-34s %9.1f %9.2f\n' "inflater, each block" "$(rate inflater_mb_per_s)" \
  "$(calc "$(rate inflater_mb_per_s) / $(rate libbz2_stream_mb_per_s)")"
echo "  ratio: MB/s over libbz2's on the stream (target for the inflater: >= 1.2)."
