#!/usr/bin/env bash
# The extractor alone (extractor_bench: queued archives unpacked into a game folder, as after the
# last download) against lbzip2 -d -n N and N bzip2 -d processes at once (xargs -P N), on the same
# archives in the same run:
#   (a) one file of mixed content (text-like, random, runs; bench/sampledata.py), one archive made
#       by lbzip2 -9;
#   (b) 20,000 small text-like files of 1 to 8 KB in nested folders, each archived by bzip2 -9.
# Each on every core (N = nproc) and on two (taskset -c 0,1, N = 2), with the peak resident memory
# (/usr/bin/time -v) of (a).
#   bench/extract.sh [BUILD_DIR] [MIB] [SMALL_FILES]     (defaults: build-bench, 1024, 20000)
# RUNS=N (default 1) takes the median of N rounds. Data below /tmp (or $BENCH_DIR, which is kept).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build-bench}
mib=${2:-1024}
small=${3:-20000}
runs=${RUNS:-1}
need lbzip2 bzip2 python3 cmake awk taskset cmp xargs /usr/bin/time
cores=$(nproc)

build_targets "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALEN_BENCH=ON -DKORVALEN_TESTS=OFF -- extractor_bench
driver="$build/bin/extractor_bench"
make_work

rm -rf "$work/large" "$work/small"
KORVALEN_BENCH_LIB="$root/bench" python3 - "$work" "$mib" "$small" <<'PY'
import os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import Sample, write_pieces
work, size, count = sys.argv[1], int(sys.argv[2]) * 1024 * 1024, int(sys.argv[3])
sample = Sample(20270311)
rng, text = sample.rng, sample.text
write_pieces(f"{work}/large/plain/game.pak", size, sample)
for i in range(count):
    folder = f"{work}/small/plain/d{i % 40}/e{i % 7}"
    os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/f{i:05d}.txt", "wb") as f:
        f.write(text(rng.randint(1024, 8192)))
PY
for set in large small; do
  rm -rf "$work/$set/archives"
  cp -r "$work/$set/plain" "$work/$set/archives"
done
lbzip2 -9 -n "$cores" "$work/large/archives/game.pak"
find "$work/small/archives" -type f -name '*.txt' -print0 | xargs -0 -P "$cores" -n 200 bzip2 -9

# name, set, tool (ours, lbzip2, bzip2), threads, then a taskset prefix if any; each round runs in
# a fresh copy $copy of the set's archives, ours into a fresh folder $out. Adds the seconds under
# name and the peak resident memory in MiB under "name peak".
round() {
  local name=$1 set=$2 tool=$3 n=$4
  shift 4
  copy="$work/$set/copy" out="$work/$set/out"
  rm -rf "$copy" "$out"
  cp -r "$work/$set/archives" "$copy"
  mkdir -p "$out"
  sync
  case $tool in
    ours)
      measure_peak "$@" "$driver" "$copy" "$out" 0 >"$work/ours.txt"
      # The driver's own clock: from start() to the end, without linking the archives into place.
      add_sample "$name" "$(awk '{ print $2 }' "$work/ours.txt")"
      ;;
    lbzip2) timed "$name" measure_peak "$@" sh -c "find '$copy' -name '*.bz2' -print0 | xargs -0 lbzip2 -d -n $n" ;;
    bzip2) timed "$name" measure_peak "$@" sh -c "find '$copy' -name '*.bz2' -print0 | xargs -0 -P $n -n 64 bzip2 -d" ;;
  esac
  add_sample "$name peak" "$(awk "BEGIN { print $peak_kib / 1024 }")"
}
check() {  # set, folder holding the unpacked files
  diff -rq "$work/$1/plain" "$2" >/dev/null || fail "$1 unpacked to other files"
}

for set in large small; do
  for ((r = 0; r < runs; ++r)); do
    round "$set ours all" "$set" ours "$cores"
    check "$set" "$out"
    round "$set lbzip2 all" "$set" lbzip2 "$cores"
    check "$set" "$copy"
    round "$set bzip2 all" "$set" bzip2 "$cores"
  done
  for ((r = 0; r < runs; ++r)); do
    round "$set ours two" "$set" ours 2 taskset -c 0,1
    round "$set lbzip2 two" "$set" lbzip2 2 taskset -c 0,1
    round "$set bzip2 two" "$set" bzip2 2 taskset -c 0,1
  done
done

printf '(a) %d MiB mixed file, archive %.1f MB (lbzip2 -9); (b) %d files of 1-8 KB, archives %.1f MB (bzip2 -9)\n' \
  "$mib" "$(calc "$(stat -c %s "$work/large/archives/game.pak.bz2") / 1000000")" "$small" \
  "$(calc "$(du -sb "$work/small/archives" | cut -f1) / 1000000")"
printf '%d cores, median of %d\n\n' "$cores" "$runs"
printf '%-8s %-6s %10s %10s %10s %12s %12s %12s\n' set cores ours lbzip2 "xargs bz2" "/lbzip2" "/bzip2 -P" "peak RSS MB"
for set in large small; do
  for where in all two; do
    o=$(median "$set ours $where") l=$(median "$set lbzip2 $where") b=$(median "$set bzip2 $where")
    printf '%-8s %-6s %10.2f %10.2f %10.2f %12.2f %12.2f %12.1f\n' "$set" "$where" "$o" "$l" "$b" \
      "$(calc "$o / $l")" "$(calc "$o / $b")" "$(most "$set ours $where peak")"
  done
done
echo
echo "seconds: the extractor from start() to its end (extractor_bench), the others' whole process; ratios: ours over lbzip2 -d -n N and over N bzip2 -d at once"
echo "(N = $cores on all cores, 2 on taskset -c 0,1). Peak RSS: of the extractor's process (lbzip2 for (a): $(most "large lbzip2 all peak") MB)."
