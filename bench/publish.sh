#!/usr/bin/env bash
# Publishing benchmark: korvalen-publish against bzip2 -9 run file by file, and against the
# parallel bzip2 compressors lbzip2 and pbzip2, on the same data in the same run; then one large
# file of mixed content alone, korvalen-publish against lbzip2 on the same cores.
#   bench/publish.sh [BUILD_DIR] [MEGABYTES] [LARGE_MEGABYTES]      (defaults: build, 320, 1000)
# LARGE_MEGABYTES 0 leaves the large file out. Needs korvalen-publish in BUILD_DIR/bin; the data
# goes to a temporary folder (or $BENCH_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
megabytes=${2:-320}
large_megabytes=${3:-1000}
publish="$build/bin/korvalen-publish"
[ -x "$publish" ] || fail "$publish is not built"
need bzip2 lbzip2 pbzip2 tar python3
cores=$(nproc)
make_work
src="$work/client"

# The mix: a quarter of many small text-like files in nested folders, medium files of text,
# random bytes and both interleaved, and three large files (text-like, random, mixed), so that
# one compressor's work per file ranges from a few kilobytes to tens of megabytes.
# With LARGE_MEGABYTES the script also writes that one file of mixed content to $work/large/client.
KORVALEN_BENCH_LIB="$root/bench" python3 - "$src" "$megabytes" "$work/large/client/game.pak" "$large_megabytes" <<'PY'
import os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import Sample, put as put_in, write_pieces
root, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
large_path, large_total = sys.argv[3], int(sys.argv[4]) * 1000 * 1000
sample = Sample(20261218, crlf_share=0.1)
rng, text, noise, mixed = sample.rng, sample.text, sample.noise, sample.mixed

def put(rel, data):
    return put_in(root, rel, data)

large = [("data/world.pak", text, 0.15), ("media/intro.bik", noise, 0.12), ("data/assets.pak", mixed, 0.15)]
for rel, make, share in large:
    put(rel, make(int(total * share)))
medium_budget = int(total * 0.33)
i = 0
while medium_budget > 0:
    n = min(medium_budget, rng.randint(100_000, 2_000_000))
    make = (text, noise, mixed)[i % 3]
    put(f"data/zone{i % 7}/part{i:04d}.dat", make(n))
    medium_budget -= n
    i += 1
small_budget = total - sum(int(total * s) for _, _, s in large) - int(total * 0.33)
i = 0
while small_budget > 0:
    n = min(small_budget, int(rng.paretovariate(1.2) * 800))
    n = min(n, 200_000)
    put(f"ui/l{i % 5}/m{i % 23}/file{i:05d}.{('txt', 'xml', 'lua', 'ini')[i % 4]}", text(n))
    small_budget -= n
    i += 1

# The large file: text, random bytes and long runs of one byte in pieces.
if large_total > 0:
    write_pieces(large_path, large_total, sample)
PY

in_bytes=$(find "$src" -type f -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s}')
files=$(find "$src" -type f | wc -l)
largest=$(find "$src" -type f -printf '%s\n' | sort -n | tail -1)
printf 'data: %d files, %.1f MB (largest %.1f MB), %d cores\n' "$files" "$(calc "$in_bytes/1000000")" \
  "$(calc "$largest/1000000")" "$cores"

declare -A out_bytes
measure() {  # name, output folder, command...
  local name=$1 out=$2
  shift 2
  sync
  timed "$name" "$@"
  out_bytes[$name]=$(find "$out" -type f -name '*.bz2' -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s}')
}

# Every contender reads from memory.
warm "$src"

run_publish() { "$publish" --source "$src" --out "$work/publish" --jobs "$cores" >"$work/publish.log"; }
# What launchers are served is OUT/current; the generation before it shares its unchanged archives.
measure korvalen-publish "$work/publish/current/" run_publish
measure "korvalen-publish again (unchanged)" "$work/publish/current/" run_publish

mirror() {  # hard-linked copy of the source, so that a compressor can write NAME.bz2 beside each file
  rm -rf "$1"
  cp -al "$src" "$1"
}
run_bzip2() { find "$work/bz" -type f ! -name '*.bz2' -print0 | xargs -0 -n 1 bzip2 -9 -k -f; }
mirror "$work/bz"
measure "bzip2 -9, file by file" "$work/bz" run_bzip2
run_bzip2_cores() { find "$work/bzp" -type f ! -name '*.bz2' -print0 | xargs -0 -n 1 -P "$cores" bzip2 -9 -k -f; }
mirror "$work/bzp"
measure "bzip2 -9, $cores files at once" "$work/bzp" run_bzip2_cores
run_lbzip2() { find "$work/lbz" -type f ! -name '*.bz2' -print0 | xargs -0 lbzip2 -9 -k -f -n "$cores"; }
mirror "$work/lbz"
measure "lbzip2 -9 -n $cores, file by file" "$work/lbz" run_lbzip2
run_pbzip2() { find "$work/pbz" -type f ! -name '*.bz2' -print0 | xargs -0 pbzip2 -9 -k -f -p"$cores"; }
mirror "$work/pbz"
measure "pbzip2 -9 -p$cores, file by file" "$work/pbz" run_pbzip2
mkdir -p "$work/tar"
run_tar() { tar -C "$src" -cf - . | lbzip2 -9 -n "$cores" >"$work/tar/all.tar.bz2"; }
measure "tar | lbzip2 -9 -n $cores (one stream)" "$work/tar" run_tar
# A compressor that makes each file's stream on one core is bounded by the largest file;
# korvalen-publish cuts large files into chunks for all cores, and is not.
big=$(find "$src" -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
mkdir -p "$work/big"
run_big() { bzip2 -9 -c "$big" >"$work/big/largest.bz2"; }
measure "largest file alone, bzip2 -9" "$work/big" run_big
rm -rf "$work/bz" "$work/bzp" "$work/lbz" "$work/pbz" "$work/big"

echo "korvalen-publish: $(tail -1 "$work/publish.log" | sed 's/^korvalen-publish: //')"
base=$(median korvalen-publish)
printf '\n%-42s %9s %9s %10s %9s\n' "" "seconds" "MB/s" "out/in" "time/ours"
for name in "korvalen-publish" "korvalen-publish again (unchanged)" "bzip2 -9, file by file" \
  "bzip2 -9, $cores files at once" "lbzip2 -9 -n $cores, file by file" "pbzip2 -9 -p$cores, file by file" \
  "tar | lbzip2 -9 -n $cores (one stream)" "largest file alone, bzip2 -9"; do
  s=$(median "$name")
  if [ "$name" = "largest file alone, bzip2 -9" ]; then
    printf '%-42s %9.2f %9.1f %10s %9.2f\n' "$name" "$s" "$(calc "$largest / $s / 1000000")" "" "$(calc "$s / $base")"
    continue
  fi
  printf '%-42s %9.2f %9.1f %9.2f%% %9.2f\n' "$name" "$s" "$(calc "$in_bytes / $s / 1000000")" \
    "$(calc "${out_bytes[$name]} * 100 / $in_bytes")" "$(calc "$s / $base")"
done
echo
echo "time/ours above 1 means korvalen-publish was faster. pbzip2 writes several streams into a file"
echo "larger than its block, which the launcher does not accept; lbzip2 and bzip2 write one."

[ "$large_megabytes" -gt 0 ] || exit 0
# One large file alone: the case where the cores must share one archive. lbzip2 writes one stream
# of it on the same cores; both archives must unpack to the file.
rm -rf "$work/client" "$work/publish" "$work/tar"
large="$work/large/client/game.pak"
large_bytes=$(stat -c %s "$large")
warm "$work/large/client"
run_large_publish() { "$publish" --source "$work/large/client" --out "$work/large/publish" --jobs "$cores" >"$work/large.log"; }
measure "large: korvalen-publish" "$work/large/publish/current/" run_large_publish
mkdir -p "$work/large/lbz"
run_large_lbzip2() { lbzip2 -9 -n "$cores" -c "$large" >"$work/large/lbz/game.pak.bz2"; }
measure "large: lbzip2 -9 -n $cores" "$work/large/lbz" run_large_lbzip2
mkdir -p "$work/large/bz"
run_large_bzip2() { bzip2 -9 -c "$large" >"$work/large/bz/game.pak.bz2"; }
measure "large: bzip2 -9" "$work/large/bz" run_large_bzip2
for archive in "$work/large/publish/current/game.pak.bz2" "$work/large/lbz/game.pak.bz2"; do
  lbzip2 -d -n "$cores" -c "$archive" | cmp -s - "$large" || fail "$archive does not unpack to the file"
done

printf '\nlarge file: %.1f MB of mixed content, %d cores\n' "$(calc "$large_bytes/1000000")" "$cores"
base=$(median "large: korvalen-publish")
printf '%-42s %9s %9s %10s %9s\n' "" "seconds" "MB/s" "out/in" "time/ours"
for name in "large: korvalen-publish" "large: lbzip2 -9 -n $cores" "large: bzip2 -9"; do
  s=$(median "$name")
  printf '%-42s %9.2f %9.1f %9.2f%% %9.2f\n' "$name" "$s" "$(calc "$large_bytes / $s / 1000000")" \
    "$(calc "${out_bytes[$name]} * 100 / $large_bytes")" "$(calc "$s / $base")"
done
