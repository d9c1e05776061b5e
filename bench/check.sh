#!/usr/bin/env bash
# Full check benchmark: korvalen-update --full-check against md5sum -c (and sha256sum -c) over the
# same files, warm cache, in the same run.
#   bench/check.sh [BUILD_DIR] [MEGABYTES] [SMALL_FILES]      (defaults: build, 1000, 20000)
# Two clients: the mixed client of bench/update.sh (MEGABYTES of large, medium and small files)
# and SMALL_FILES files of 1 to 8 KB in twenty folders. Each is published twice, with an MD5 of
# every file only (a publication from before SHA-256) and with both digests; files.xml is made
# with md5sum, sha256sum and bzip2 (the sizes are those of real archives), so the figures do not
# rest on our own publisher.
#
# Every client is checked on all cores, on two (TWO_CPUS, default 0,1: taskset -c for every command
# alike; pick two idle ones on a shared machine) and on one (the first of those), two ways: the
# whole korvalen-update --full-check process (start, the manifest's download and parse, the check,
# the end), and the check alone as check_bench times it in a run (from "Checking files" to the end
# of the walk). Printed, per client and core count: each / md5sum -c with the MD5-only manifest,
# and with the SHA-256 manifest against md5sum -c and against md5sum -c + sha256sum -c (targets
# for the MD5-only one: <= 0.25 on all cores of a 16-core machine, <= 1.1 on two). RUNS=N
# (default 3) gives the median of N rounds; the contenders take turns in every round. The data
# goes to a temporary folder below /tmp (or $BENCH_DIR, which is kept and reused).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
megabytes=${2:-1000}
small_files=${3:-20000}
runs=${RUNS:-3}
need bzip2 md5sum sha256sum curl python3 cmake awk taskset
cores=$(nproc)

build_targets "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALEN_BENCH=ON -- korvalen-update check_bench
update="$build/bin/korvalen-update"
driver="$build/bin/check_bench"
make_work

# The two clients, each in its game folder: what a complete update would have left there.
[ -d "$work/mixed/game" ] || sample_data update-client "$work/mixed/game" "$megabytes"
[ -d "$work/small/game" ] || sample_data random-files "$work/small/game" "$small_files" dat

# CLIENT/md5, CLIENT/sha256 (the tools' lists, sorted by path), and two manifests served from
# CLIENT/md5-only/files.xml and CLIENT/with-sha256/files.xml.
publish() {  # client folder
  local client=$1 game=$1/game
  [ -f "$client/with-sha256/files.xml" ] && return 0
  (cd "$game" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r md5sum) >"$client/md5"
  (cd "$game" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum) >"$client/sha256"
  # The size attribute is the archive's; the check may use it to plan, so it must be the real one.
  # shellcheck disable=SC2016 # the inner shell expands them, a file at a time
  (cd "$game" && find . -type f -printf '%P\0' | xargs -0 -r -n 64 -P "$cores" sh -c \
    'for f; do printf "%s.bz2\t%s\n" "$f" "$(bzip2 -9 -c "$f" | wc -c)"; done' sh) >"$client/sizes"
  mkdir -p "$client/md5-only" "$client/with-sha256"
  manifest_xml "$client/sizes" "$client/md5" >"$client/md5-only/files.xml"
  manifest_xml "$client/sizes" "$client/md5" "$client/sha256" >"$client/with-sha256/files.xml"
}
publish "$work/mixed"
publish "$work/small"

describe() {  # client folder, name
  local bytes count largest
  bytes=$(find "$1/game" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
  count=$(wc -l <"$1/md5")
  largest=$(find "$1/game" -type f -printf '%s\n' | sort -n | tail -1)
  printf '%s client: %d files, %.1f MB (largest %.1f MB)\n' "$2" "$count" "$(calc "$bytes / 1000000")" \
    "$(calc "$largest / 1000000")"
}
describe "$work/mixed" mixed
describe "$work/small" small
echo "$cores cores"

start_static_server "$work"
url() { echo "http://127.0.0.1:$server_port/${1#"$work"/}/$2/"; }
check() {  # cpus, client folder, manifest kind
  local rc=0
  taskset -c "$1" "$update" --base-url "$(url "$2" "$3")" --dir "$2/game" --full-check \
    >"$work/update.out" 2>"$work/update.err" || rc=$?
  expect_update "$rc" "All files are up to date"
}
# The check alone, inside a run in a process already started, as check_bench times it.
check_alone() {  # name, cpus, client folder, manifest kind
  local out
  out=$(taskset -c "$2" "$driver" "$(url "$3" "$4")" "$3/game" 0 1) ||
    fail "check_bench failed"
  add_sample "$1" "$(sed -n 's/^check //p' <<<"$out")"
}
md5_check() { (cd "$2/game" && taskset -c "$1" md5sum -c --quiet "$2/md5"); }
sha256_check() { (cd "$2/game" && taskset -c "$1" sha256sum -c --quiet "$2/sha256"); }

# All cores, two (TWO_CPUS, default 0,1) and one (the first of those), for every command alike.
two_cpus=${TWO_CPUS:-0,1}
[ "$cores" -ge 2 ] || two_cpus=0
declare -A cpu_set=([all]="0-$((cores - 1))" [two]="$two_cpus" [one]="${two_cpus%%,*}")
declare -A cpu_label=([all]="$cores cores" [two]="2 cores" [one]="1 core")
# Every contender reads from the page cache.
for client in mixed small; do
  warm "$work/$client/game"
done
for round in $(seq "$runs"); do
  for client in mixed small; do
    for cpus in all two one; do
      set=${cpu_set[$cpus]}
      c="$work/$client"
      timed "$client $cpus run md5" check "$set" "$c" md5-only
      check_alone "$client $cpus check md5" "$set" "$c" md5-only
      timed "$client $cpus md5sum" md5_check "$set" "$c"
      timed "$client $cpus run sha256" check "$set" "$c" with-sha256
      check_alone "$client $cpus check sha256" "$set" "$c" with-sha256
      timed "$client $cpus sha256sum" sha256_check "$set" "$c"
    done
  done
  echo "round $round of $runs done" >&2
done

printf '\nmedian of %s, seconds: korvalen-update --full-check (the whole process), the check alone (from\n' "$runs"
printf '"Checking files" to the end of the walk, in a process already started), and the tools\n'
printf '%-22s %12s %12s %12s %12s %12s %12s\n' "" "run, MD5" "check, MD5" "md5sum -c" "run, +SHA" "check, +SHA" \
  "sha256sum -c"
for client in mixed small; do
  for cpus in all two one; do
    printf '%-22s' "$client, ${cpu_label[$cpus]}"
    for what in "run md5" "check md5" md5sum "run sha256" "check sha256" sha256sum; do
      printf ' %12.3f' "$(median "$client $cpus $what")"
    done
    echo
  done
done

for client in mixed small; do
  for cpus in all two one; do
    label="$client, ${cpu_label[$cpus]}"
    md5=$(median "$client $cpus md5sum")
    both=$(calc "$md5 + $(median "$client $cpus sha256sum")")
    echo
    for what in run check; do
      shown=$([ "$what" = run ] && echo "full check" || echo "check alone")
      r1=$(calc "$(median "$client $cpus $what md5") / $md5")
      r2=$(calc "$(median "$client $cpus $what sha256") / $md5")
      r3=$(calc "$(median "$client $cpus $what sha256") / $both")
      target=
      case $cpus in
        all) target=0.25 ;;
        two) target=1.1 ;;
      esac
      if [ -n "$target" ]; then
        printf '%-70s %7.3f  (target <= %s, %s)\n' "$label: $shown, MD5 only / md5sum -c" "$r1" "$target" \
          "$(verdict "$r1 <= $target")"
      else
        printf '%-70s %7.3f\n' "$label: $shown, MD5 only / md5sum -c" "$r1"
      fi
      printf '%-70s %7.3f\n' "$label: $shown, with SHA-256 / md5sum -c" "$r2"
      printf '%-70s %7.3f\n' "$label: $shown, with SHA-256 / (md5sum -c + sha256sum -c)" "$r3"
    done
  done
done
