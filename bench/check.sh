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
build=${1:-$root/build}
megabytes=${2:-1000}
small_files=${3:-20000}
runs=${RUNS:-3}
for tool in bzip2 md5sum sha256sum curl python3 cmake awk taskset; do
  command -v "$tool" >/dev/null || { echo "bench/check.sh: $tool is missing (scripts/deps)" >&2; exit 1; }
done
cores=$(nproc)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake -S "$root" -B "$build" -DKORVALEN_BENCH=ON >/dev/null
cmake --build "$build" --target korvalen-update check_bench >/dev/null
update="$build/bin/korvalen-update"
driver="$build/bin/check_bench"

work=${BENCH_DIR:-$(mktemp -d /tmp/korvalen-bench-check.XXXXXX)}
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

# The two clients, each in its game folder: what a complete update would have left there.
if [ ! -d "$work/mixed/game" ]; then
  KORVALEN_BENCH_LIB="$root/bench" /usr/bin/env python3 - "$work/mixed/game" "$megabytes" <<'PY'
import os, sys
sys.path.insert(0, os.environ["KORVALEN_BENCH_LIB"])
from sampledata import update_client
update_client(sys.argv[1], int(sys.argv[2]))
PY
fi
if [ ! -d "$work/small/game" ]; then
  python3 - "$work/small/game" "$small_files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20270112)
for i in range(count):
    path = os.path.join(root, f"d{i % 20:02d}", f"f{i:05d}.dat")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(rng.randint(1000, 8000)))
PY
fi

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
    'for f; do printf "%s\t%s\n" "$f" "$(bzip2 -9 -c "$f" | wc -c)"; done' sh) >"$client/sizes"
  for kind in md5-only with-sha256; do
    mkdir -p "$client/$kind"
    {
      echo '<?xml version="1.0" encoding="UTF-8"?>'
      echo '<files>'
      printf '  <header timestamp="%X"/>\n' "$(date +%s)"
      awk -F '\t' -v sha="$([ "$kind" = with-sha256 ] && echo 1 || echo 0)" '
        FILENAME == ARGV[1] { size[$1] = $2; next }
        FILENAME == ARGV[2] { digest[substr($0, 67)] = substr($0, 1, 64); next }
        {
          hash = toupper(substr($0, 1, 32)); path = substr($0, 35); archive = size[path]
          extra = sha ? sprintf(" sha256=\"%s\"", digest[path]) : ""
          gsub(/&/, "\\&amp;", path); gsub(/</, "\\&lt;", path); gsub(/"/, "\\&quot;", path)
          gsub(/\//, "\\", path)
          printf "  <file path=\"%s\" hash=\"%s\" size=\"%s\"%s/>\n", path, hash, archive, extra
        }' "$client/sizes" "$client/sha256" "$client/md5"
      echo '</files>'
    } >"$client/$kind/files.xml"
  done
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

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench/check.sh: the HTTP server did not start" >&2; exit 1; }

# Every contender reads from the page cache.
warm() { find "$@" -type f -print0 | xargs -0 cat >/dev/null; }
declare -A samples
add() { samples[$1]="${samples[$1]:-} $2"; }
measure() {  # name, timed command...: adds one sample under name
  local name=$1 t0 t1
  shift
  t0=$(now)
  "$@"
  t1=$(now)
  add "$name" "$(calc "$t1 - $t0")"
}
median() { tr ' ' '\n' <<<"${samples[$1]}" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

url() { echo "http://127.0.0.1:$port/${1#"$work"/}/$2/"; }
check() {  # cpus, client folder, manifest kind
  local rc=0 out
  out=$(taskset -c "$1" "$update" --base-url "$(url "$2" "$3")" --dir "$2/game" --full-check 2>"$work/update.err") ||
    rc=$?
  if [ "$rc" -ne 0 ] || [ "$(tail -1 <<<"$out")" != "All files are up to date" ]; then
    echo "bench/check.sh: korvalen-update ended with exit status $rc and \"$(tail -1 <<<"$out")\"" >&2
    tail -5 "$work/update.err" >&2
    exit 1
  fi
}
# The check alone, inside a run in a process already started, as check_bench times it.
check_alone() {  # name, cpus, client folder, manifest kind
  local out
  out=$(taskset -c "$2" "$driver" "$(url "$3" "$4")" "$3/game" 0 1) ||
    { echo "bench/check.sh: check_bench failed" >&2; exit 1; }
  add "$1" "$(sed -n 's/^check //p' <<<"$out")"
}
md5_check() { (cd "$2/game" && taskset -c "$1" md5sum -c --quiet "$2/md5"); }
sha256_check() { (cd "$2/game" && taskset -c "$1" sha256sum -c --quiet "$2/sha256"); }

# All cores, two (TWO_CPUS, default 0,1) and one (the first of those), for every command alike.
two_cpus=${TWO_CPUS:-0,1}
[ "$cores" -ge 2 ] || two_cpus=0
declare -A cpu_set=([all]="0-$((cores - 1))" [two]="$two_cpus" [one]="${two_cpus%%,*}")
declare -A cpu_label=([all]="$cores cores" [two]="2 cores" [one]="1 core")
for client in mixed small; do
  warm "$work/$client/game"
done
for round in $(seq "$runs"); do
  for client in mixed small; do
    for cpus in all two one; do
      set=${cpu_set[$cpus]}
      c="$work/$client"
      measure "$client $cpus run md5" check "$set" "$c" md5-only
      check_alone "$client $cpus check md5" "$set" "$c" md5-only
      measure "$client $cpus md5sum" md5_check "$set" "$c"
      measure "$client $cpus run sha256" check "$set" "$c" with-sha256
      check_alone "$client $cpus check sha256" "$set" "$c" with-sha256
      measure "$client $cpus sha256sum" sha256_check "$set" "$c"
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

verdict() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }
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
