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
build=${1:-$root/build-bench}
mib=${2:-1024}
runs=${RUNS:-3}
for tool in lbzip2 python3 cmake awk taskset cmp; do
  command -v "$tool" >/dev/null || { echo "bench/decode.sh: $tool is missing (scripts/deps)" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALEN_BENCH=ON -DKORVALEN_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bzip2_decode_bench korvalen-publish >/dev/null
driver="$build/bin/bzip2_decode_bench"
publish="$build/bin/korvalen-publish"

work=${BENCH_DIR:-$(mktemp -d /tmp/korvalen-bench-decode.XXXXXX)}
mkdir -p "$work"
cleanup() { [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The file: pieces of 64 KiB to 4 MiB, text-like (55%), random (35%) or one repeated byte (10%),
# as bench/publish.sh makes its large file.
src="$work/client"
KORVALEN_BENCH_LIB="$root/bench" /usr/bin/env python3 - "$src/game.pak" "$mib" <<'PY'
import os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import Sample
path, left = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
sample = Sample(20261218, crlf_share=0.1)
rng, text, noise = sample.rng, sample.text, sample.noise
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, "wb") as f:
    while left > 0:
        k = min(left, rng.randint(65536, 4 * 1024 * 1024))
        kind = rng.random()
        f.write(text(k) if kind < 0.55 else noise(k) if kind < 0.9 else bytes([rng.randrange(256)]) * k)
        left -= k
PY
"$publish" --source "$src" --out "$work/publish" --jobs "$(nproc)" >/dev/null
archive="$work/publish/current/game.pak.bz2"
plain_bytes=$(stat -c %s "$src/game.pak")
archive_bytes=$(stat -c %s "$archive")
out="$work/out"

ours() {  # [taskset prefix...] : prints the driver's line
  "$@" "$driver" decode "$archive" "$out"
}
theirs() {  # threads [taskset prefix...]
  local n=$1; shift
  "$@" lbzip2 -d -n "$n" -c "$archive" >"$out"
}

# Both give the file back.
cat "$archive" >/dev/null
rm -f "$out"
ours >/dev/null
cmp -s "$out" "$src/game.pak" || { echo "bench/decode.sh: the block decoder gives other bytes" >&2; exit 1; }
rm -f "$out"
theirs 16
cmp -s "$out" "$src/game.pak" || { echo "bench/decode.sh: lbzip2 gives other bytes" >&2; exit 1; }

declare -A times
declare -A peaks
declare -A threads
round() {  # name, then the command; the driver's line is kept for its peak and its threads
  local name=$1; shift
  local t0 t1 line
  # Each writes a file that does not exist yet, after a sync: neither truncating the last round's
  # output nor writing back its pages is timed.
  rm -f "$out"
  sync
  t0=$(now)
  line=$("$@")
  t1=$(now)
  times[$name]+="$(calc "$t1 - $t0") "
  if [ -n "$line" ]; then
    peaks[$name]+="$(echo "$line" | awk '{ for (i = 1; i < NF; ++i) if ($i == "peak_rss_mb") print $(i + 1) }') "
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

seconds() { echo "${times[$1]}" | tr ' ' '\n' | grep . | median; }
peak() { echo "${peaks[$1]}" | tr ' ' '\n' | grep . | sort -g | tail -1; }

printf 'file: %.1f MB of mixed content, archive %.1f MB (korvalen-publish), %d cores, median of %d\n' \
  "$(calc "$plain_bytes / 1000000")" "$(calc "$archive_bytes / 1000000")" "$(nproc)" "$runs"
printf '\n%-34s %9s %9s %9s %12s %12s\n' "" "seconds" "MB/s" "ratio" "peak RSS MB" "RSS target"
report() {  # ours, theirs
  local s_ours s_theirs
  s_ours=$(seconds "$1")
  s_theirs=$(seconds "$2")
  printf '%-34s %9.2f %9.1f %9.2f %12.1f %12.1f\n' "$1" "$s_ours" "$(calc "$plain_bytes / $s_ours / 1000000")" \
    "$(calc "$s_ours / $s_theirs")" "$(peak "$1")" "$(calc "24 + 6 * ${threads[$1]}")"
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
declare -A rates
for ((r = 0; r < runs; ++r)); do
  line=$(taskset -c 0 "$driver" blocks "$archive" "$blocks")
  for field in libbz2_stream_mb_per_s libbz2_blocks_mb_per_s inflater_mb_per_s plain_mb blocks; do
    rates[$field]+="$(echo "$line" | awk -v f="$field" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }') "
  done
done
rate() { echo "${rates[$1]}" | tr ' ' '\n' | grep . | median; }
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
