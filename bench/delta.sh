#!/usr/bin/env bash
# Binary patches: what a changed file costs as a patch instead of its whole archive, side by side in
# one run with the standard delta tools on the same two versions.
#   1. One large file of mixed content (bench/sampledata.py), version 2 with 1 % of its 4 KiB pages
#      rewritten and 16 MiB inserted: the patch's size and the time and peak memory to make and to
#      apply it, for the patch module (patch_bench) against zstd --patch-from --long=31 -19,
#      xdelta3 -9 with a source window over the file, and bsdiff (whose suffix sort takes about
#      17 times the file in memory: it runs on the large file only where that fits in half the free
#      memory, and always on a 64 MiB slice of both versions, with every other tool beside it).
#   2. A client of many small files in which 1 % changed a little: the same four tools, file by file.
#   3. korvalen-publish publishing version 2 of each with patches (the default depth) and without
#      (--patch-depth 0) over the same version 1: the time ratio and the publisher's peak memory.
#   bench/delta.sh [BUILD_DIR] [MIB] [FILES]      (defaults: build-bench, 1024, 20000)
# BUILD_DIR is configured (Release, benchmarks on, no tests) when it is not yet. ZSTD_LEVEL (default
# 19) is zstd's level. The data goes to a temporary folder below /tmp (or $BENCH_DIR, which is kept).
#
# Targets: publish time with patches / without <= 2. The update's rows (bytes fetched / the whole
# archive <= 0.03 for the large file; update time / the whole-archive update <= 0.3) come with the
# update run's use of patches; the table leaves their place marked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build-bench}
mib=${2:-1024}
files=${3:-20000}
zstd_level=${ZSTD_LEVEL:-19}
need zstd xdelta3 bsdiff bspatch bzip2 python3 cmake awk cmp /usr/bin/time

build_targets "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALEN_BENCH=ON -DKORVALEN_TESTS=OFF -- \
  patch_bench korvalen-publish
driver="$build/bin/patch_bench"
publish="$build/bin/korvalen-publish"
make_work

# Both versions of the large file, the 64 MiB slices, and the small client's two versions.
KORVALEN_BENCH_LIB="$root/bench" /usr/bin/env python3 - "$work" "$mib" "$files" <<'PY'
import os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import Sample, put
work, size, files = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
sample = Sample(20261219)
rng = sample.rng

def changed(data, share, insert):
    """data with share of its 4 KiB pages rewritten and insert new bytes at a page boundary."""
    data = bytearray(data)
    pages = len(data) // 4096
    for p in rng.sample(range(pages), max(1, int(pages * share))) if pages else []:
        data[p * 4096:(p + 1) * 4096] = sample.mixed(4096)
    at = rng.randrange(len(data) + 1) // 4096 * 4096
    data[at:at] = sample.mixed(insert)
    return bytes(data)

v1 = sample.mixed(size)
v2 = changed(v1, 0.01, 16 << 20)
slice_bytes = 64 << 20
for name, data in [("big/v1/game.pak", v1), ("big/v2/game.pak", v2),
                   ("slice/v1/game.pak", v1[:slice_bytes]), ("slice/v2/game.pak", v2[:slice_bytes])]:
    put(work, name, data)
del v1, v2
changed_list = []
for i in range(files):
    n = int(rng.paretovariate(1.1) * 6000)
    n = min(n, 4_000_000)
    rel = f"data/l{i % 7}/m{i % 31}/f{i:05d}.{('dat', 'lua', 'xml', 'tex')[i % 4]}"
    data = sample.mixed(n) if i % 4 == 3 else sample.text(n)
    put(os.path.join(work, "small/v1"), rel, data)
    if rng.random() < 0.01:
        # A little: a few hundred bytes rewritten, some added.
        b = bytearray(data)
        at = rng.randrange(len(b) + 1)
        b[at:at + 200] = sample.text(200 + rng.randrange(300))
        data = bytes(b)
        changed_list.append(rel)
    put(os.path.join(work, "small/v2"), rel, data)
with open(os.path.join(work, "small/changed.txt"), "w") as f:
    f.write("\n".join(changed_list) + "\n")
PY

# One command, a program or one of the functions below: sets secs and peak (MB, the peak resident
# memory /usr/bin/time saw of its largest process).
run_measured() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" bash -c '"$@"' run_measured "$@" >"$work/out.txt"
  read -r secs peak_kb <"$work/time.txt"
  peak=$(awk "BEGIN { printf \"%.0f\", $peak_kb / 1024 }")
}

# The four tools, one make and one apply each: TOOL_make OLD NEW PATCH, TOOL_apply OLD PATCH OUT.
ours_make() { "$driver" make "$1" "$2" "$3"; }
ours_apply() { "$driver" apply "$1" "$2" "$3"; }
zstd_make() { zstd -q -f "-$zstd_level" --long=31 --patch-from="$1" "$2" -o "$3"; }
zstd_apply() { zstd -q -f -d --long=31 --patch-from="$1" "$2" -o "$3"; }
xdelta_window() { local s; s=$(stat -c %s "$1"); echo $(( s < 1048576 ? 1048576 : (s > 2147483648 ? 2147483648 : s) )); }
xdelta_make() { xdelta3 -q -f -e -9 -B "$(xdelta_window "$1")" -s "$1" "$2" "$3"; }
xdelta_apply() { xdelta3 -q -f -d -B "$(xdelta_window "$1")" -s "$1" "$2" "$3"; }
bsdiff_make() { bsdiff "$1" "$2" "$3"; }
bsdiff_apply() { bspatch "$1" "$3" "$2"; }
export driver zstd_level
export -f ours_make ours_apply zstd_make zstd_apply xdelta_window xdelta_make xdelta_apply bsdiff_make bsdiff_apply

# One row of a pair of versions: size, make and apply time and peak memory; the result checked.
pair_row() {  # label, tool, old, new
  local label=$1 tool=$2 old=$3 new=$4 patch="$work/patch.$2" out="$work/result"
  rm -f "$patch" "$out"
  run_measured "${tool}_make" "$old" "$new" "$patch"
  local make_s=$secs make_peak=$peak anon_make="" anon_apply=""
  [ "$tool" = ours ] && anon_make=$(awk '{ print $8 }' "$work/out.txt")
  run_measured "${tool}_apply" "$old" "$patch" "$out"
  [ "$tool" = ours ] && anon_apply=$(awk '{ print $8 }' "$work/out.txt")
  cmp -s "$out" "$new" || fail "$tool's patch does not give version 2 back"
  local bytes; bytes=$(stat -c %s "$patch")
  printf '%-28s %-8s %12s %10.4f %10s %10s %10s %10s %12s\n' "$label" "$tool" "$bytes" \
    "$(calc "$bytes / $whole")" "$make_s" "$secs" "$make_peak" "$peak" "${anon_make:--}/${anon_apply:--}"
  rm -f "$patch" "$out"
}

header() {
  printf '\n%s\n%-28s %-8s %12s %10s %10s %10s %10s %10s %12s\n' "$1" "" "tool" "patch bytes" "/ archive" \
    "make s" "apply s" "make MB" "apply MB" "anon MB m/a"
}

# The whole archive of version 2, as the publisher makes it: what a player fetches without a patch.
archive_of() {  # folder with game.pak -> bytes of its archive
  rm -rf "$work/pub-one"
  "$publish" --source "$1" --out "$work/pub-one" --patch-depth 0 >/dev/null
  stat -c %s "$work/pub-one/current/game.pak.bz2"
}

big_bytes=$(stat -c %s "$work/big/v2/game.pak")
free_kb=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
echo "bench/delta.sh: $mib MiB file ($big_bytes bytes as version 2), $files small files, $(nproc) cores, zstd -$zstd_level"

whole=$(archive_of "$work/slice/v2")
header "$(( mib < 64 ? mib : 64 )) MiB slice (archive $whole)"
for tool in ours zstd xdelta bsdiff; do
  pair_row "slice" "$tool" "$work/slice/v1/game.pak" "$work/slice/v2/game.pak"
done

whole=$(archive_of "$work/big/v2")
header "$mib MiB file (archive $whole)"
for tool in ours zstd xdelta bsdiff; do
  if [ "$tool" = bsdiff ] && [ $((big_bytes / 1024 * 17)) -gt $((free_kb / 2)) ]; then
    printf '%-28s %-8s %s\n' "large" bsdiff "not run: needs about $((big_bytes / 1024 * 17 / 1024)) MB, half the free memory is $((free_kb / 2048)) MB"
    continue
  fi
  pair_row "large" "$tool" "$work/big/v1/game.pak" "$work/big/v2/game.pak"
done
printf '%-28s %s\n' "update: fetched / archive" "(with the update run's use of patches; target <= 0.03)"
printf '%-28s %s\n' "update: time / whole" "(with the update run's use of patches; target <= 0.3)"

# The small client's changed files, file by file, each tool on all of them.
mapfile -t changed <"$work/small/changed.txt"
whole=0
for rel in "${changed[@]}"; do
  [ -n "$rel" ] && whole=$((whole + $(bzip2 -9 -c "$work/small/v2/$rel" | wc -c)))
done
small_rows() {  # tool: one row for all changed files
  local tool=$1 total=0 make_s=0 apply_s=0 make_peak=0 apply_peak=0 p="$work/patch.small" o="$work/result.small"
  for rel in "${changed[@]}"; do
    [ -n "$rel" ] || continue
    run_measured "${tool}_make" "$work/small/v1/$rel" "$work/small/v2/$rel" "$p"
    make_s=$(calc "$make_s + $secs"); make_peak=$(( peak > make_peak ? peak : make_peak ))
    run_measured "${tool}_apply" "$work/small/v1/$rel" "$p" "$o"
    apply_s=$(calc "$apply_s + $secs"); apply_peak=$(( peak > apply_peak ? peak : apply_peak ))
    cmp -s "$o" "$work/small/v2/$rel" || fail "$tool fails on $rel"
    total=$((total + $(stat -c %s "$p")))
  done
  printf '%-28s %-8s %12s %10.4f %10.2f %10.2f %10s %10s %12s\n' "${#changed[@]} changed files" "$tool" "$total" \
    "$(calc "$total / $whole")" "$make_s" "$apply_s" "$make_peak" "$apply_peak" "-"
}
header "$files files, 1 % changed (archives $whole)"
for tool in ours zstd xdelta bsdiff; do
  small_rows "$tool"
done

# The publisher: version 1, then version 2 over it with and without patches, each from the same
# copy of version 1's publication.
publish_pair() {  # label, v1 folder, v2 folder
  local base="$work/pub-base" out="$work/pub"
  rm -rf "$base"
  "$publish" --source "$2" --out "$base" --timestamp 1 >/dev/null
  local depth s_with s_without p_with p_without space_with space_without
  for depth in 0 2; do
    rm -rf "$out"
    cp -a "$base" "$out"
    sync
    run_measured "$publish" --source "$3" --out "$out" --timestamp 2 --patch-depth "$depth"
    if [ "$depth" = 0 ]; then
      s_without=$secs; p_without=$peak
    else
      s_with=$secs; p_with=$peak
      space_with=$(find "$out/current/" -name '*.zst' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    fi
  done
  printf '%-28s %12s %12s %10.2f %12s %12s %14s %s\n' "$1" "$s_without" "$s_with" "$(calc "$s_with / $s_without")" \
    "$p_without" "$p_with" "$space_with" "$(verdict "$s_with <= 2 * $s_without")"
  rm -rf "$base" "$out"
}
printf '\n%-28s %12s %12s %10s %12s %12s %14s\n' "publish version 2" "no patches s" "patches s" "ratio" \
  "peak MB" "peak MB" "patch bytes"
publish_pair "$mib MiB file" "$work/big/v1" "$work/big/v2"
publish_pair "$files files" "$work/small/v1" "$work/small/v2"
echo "target: publish with patches / without <= 2 (met or MISSED above)"
