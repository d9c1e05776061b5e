#!/usr/bin/env bash
# A flaky link: korvalen-update through a loopback proxy that cuts connections, against the same
# update through the same proxy when it cuts none, and a run killed half-way and run again.
#   bench/flaky.sh [BUILD_DIR] [MEGABYTES]     (defaults: build, 320)
# The client is the mixed one of bench/update.sh (MEGABYTES of it), its archives made with bzip2 -9
# and files.xml with md5sum, served by nginx (plain HTTP, each answer on a connection of its own,
# as many small servers do, and with ranges and ETags as every web server offers them) behind a
# TCP proxy of this script's own. The cutting proxy resets one connection in 50 (EVERY) half-way
# through its body.
#
# Printed (each update into an empty folder and checked with md5sum -c; RUNS rounds, default 3,
# median, the two taking turns):
#   F1  time with the cuts / time without: target <= 1.2 (every cut file is retried, continuing
#       from what arrived).
#   F2  a run killed (SIGKILL) once the proxy has forwarded half of the archives' bytes, then run
#       again: every byte of an archive body forwarded to both runs / the archives' bytes: target
#       <= 1.1 (the cut downloads are continued, not fetched again).
# The data goes to a temporary folder below /tmp, removed at the end (or $BENCH_DIR, kept).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
megabytes=${2:-320}
runs=${RUNS:-3}
every=${EVERY:-50}
need bzip2 md5sum nginx openssl python3 cmake awk xargs
cores=$(nproc)

build_targets "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- korvalen-update
update="$build/bin/korvalen-update"
make_work

# The client and what is published of it: served/<path>.bz2, served/files.xml, md5 and sizes.
if [ ! -d "$work/served" ]; then
  sample_data update-client "$work/src" "$megabytes"
  out="$work/served.part"
  mkdir -p "$out"
  (cd "$work/src" && find . -mindepth 1 -type d -printf '%P\0' | (cd "$out" && xargs -0 -r mkdir -p))
  # shellcheck disable=SC2016 # the inner shell expands them
  (cd "$work/src" && find . -type f -printf '%P\0' |
    OUT="$out" xargs -0 -r -n 8 -P "$cores" sh -c 'for f; do bzip2 -9 -c "$f" >"$OUT/$f.bz2" || exit 255; done' sh)
  (cd "$work/src" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r md5sum) >"$work/md5"
  (cd "$out" && find . -type f -name '*.bz2' -printf '%P\t%s\n' | LC_ALL=C sort) >"$work/sizes"
  manifest_xml "$work/sizes" "$work/md5" >"$out/files.xml"
  mv "$out" "$work/served"
  rm -rf "$work/src"
fi
archive_bytes=$(awk -F '\t' '{ s += $2 } END { printf "%.0f", s }' "$work/sizes")
files=$(wc -l <"$work/md5")
printf 'client: %d files, archives %.1f MB, %d cores; one connection in %d cut\n' "$files" \
  "$(calc "$archive_bytes / 1000000")" "$cores" "$every"

# nginx: every answer closes its connection, so that each request is a connection of its own. (Its
# set-up names a certificate, which no server here uses.)
plain_port=$(free_port)
make_test_ca "$work/tls"
start_nginx "$work/nginx" "$work/tls" "  access_log off;
  sendfile on;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$plain_port;
    root $work/served;
  }"
wait_for_port "$plain_port"

# The proxy: every byte both ways, one upstream connection per client connection. With EVERY > 0
# the connections numbered EVERY/2, EVERY/2 + EVERY, ... are reset (RST) once half of their
# answer's body has gone through. STATS gets "connections resets body-bytes-of-archives" after
# every connection and every 10 ms.
cat >"$work/proxy.py" <<'PY'
import asyncio, os, socket, struct, sys

listen_port, upstream_port, every, stats = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
count = resets = archive_bytes = 0


def save():
    with open(stats + ".tmp", "w") as f:
        f.write(f"{count} {resets} {archive_bytes}\n")
    os.replace(stats + ".tmp", stats)


async def forward(reader, writer):
    try:
        while data := await reader.read(262144):
            writer.write(data)
            await writer.drain()
        writer.write_eof()
    except (ConnectionError, OSError):
        pass


async def handle(client_reader, client_writer):
    global count, resets, archive_bytes
    count += 1
    cut = every > 0 and count % every == every // 2
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.transport.abort()
        return
    request = await client_reader.readuntil(b"\r\n\r\n")
    archive = request.split(b" ", 2)[1].endswith(b".bz2")
    upstream_writer.write(request)
    ahead = asyncio.create_task(forward(client_reader, upstream_writer))
    head = b""
    body = sent = 0
    try:
        while data := await upstream_reader.read(262144):
            if head is not None:
                head += data
                end = head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                for line in head[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        body = int(value)
                client_writer.write(head[:end + 4])
                data, head = head[end + 4:], None
            if cut and sent + len(data) >= body // 2:
                data = data[:max(0, body // 2 - sent)]
                client_writer.write(data)
                archive_bytes += len(data) if archive else 0
                await client_writer.drain()
                sock = client_writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client_writer.transport.abort()
                resets += 1
                break
            client_writer.write(data)
            sent += len(data)
            archive_bytes += len(data) if archive else 0
            await client_writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        ahead.cancel()
        upstream_writer.transport.abort()
        if not client_writer.transport.is_closing():
            client_writer.close()
        save()


async def keep_saving():
    while True:
        await asyncio.sleep(0.01)
        save()


async def main():
    save()
    saver = asyncio.create_task(keep_saving())
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, backlog=512)
    async with server:
        await server.serve_forever()


asyncio.run(main())
PY
start_proxy() {  # name, every: sets proxy_port
  proxy_port=$(free_port)
  python3 "$work/proxy.py" "$proxy_port" "$plain_port" "$2" "$work/$1.stats" >"$work/$1.log" 2>&1 &
  pids+=($!)
  wait_for_port "$proxy_port"
}
start_proxy clean 0
clean_port=$proxy_port
start_proxy flaky "$every"
flaky_port=$proxy_port
forwarded() { awk '{ print $3 }' "$work/$1.stats"; }
resets() { awk '{ print $2 }' "$work/$1.stats"; }

game="$work/game"
run_update() {  # port
  local rc=0
  "$update" --base-url "http://127.0.0.1:$1/" --dir "$game" >"$work/update.out" 2>"$work/update.err" || rc=$?
  expect_update "$rc" "You may start the game"
}
measure() {  # name, port
  rm -rf "$game"
  mkdir -p "$game"
  sync
  timed "$1" run_update "$2"
  (cd "$game" && md5sum -c --quiet "$work/md5") || fail "the update is wrong ($1)"
}

warm "$work/served"
resets_before=$(resets flaky)
for round in $(seq "$runs"); do
  measure clean "$clean_port"
  measure flaky "$flaky_port"
  echo "round $round of $runs done" >&2
done
cut_count=$(($(resets flaky) - resets_before))

# Killed once half of the archives' bytes have gone through, then run again.
rm -rf "$game"
mkdir -p "$game"
before=$(forwarded clean)
half=$((before + archive_bytes / 2))
"$update" --base-url "http://127.0.0.1:$clean_port/" --dir "$game" >/dev/null 2>"$work/killed.err" &
victim=$!
while kill -0 "$victim" 2>/dev/null && [ "$(forwarded clean)" -lt "$half" ]; do sleep 0.005; done
kill -9 "$victim" 2>/dev/null || fail "the run ended before half of the archives had come"
wait "$victim" 2>/dev/null || true
at_kill=$(($(forwarded clean) - before))
run_update "$clean_port"
(cd "$game" && md5sum -c --quiet "$work/md5") || fail "the update after the kill is wrong"
sleep 0.1  # the proxy's figures, written every 10 ms, take in the last connection
total=$(($(forwarded clean) - before))

clean=$(median clean)
flaky=$(median flaky)
f1=$(calc "$flaky / $clean")
f2=$(calc "$total / $archive_bytes")
printf '\n%-52s %9s\n' "median of $runs" "seconds"
printf '%-52s %9.2f\n' "korvalen-update through the proxy" "$clean"
printf '%-52s %9.2f\n' "the same, one connection in $every cut ($((cut_count / runs)) a run)" "$flaky"
printf '\n%-58s %7.3f  (target <= 1.2, %s)\n' "F1 update with cuts / without" "$f1" "$(verdict "$f1 <= 1.2")"
printf '%-58s %7.3f  (target <= 1.1, %s)\n' "F2 bytes fetched by a killed run and its rerun / archives" "$f2" \
  "$(verdict "$f2 <= 1.1")"
printf '(killed after %.1f MB of %.1f MB; both runs fetched %.1f MB)\n' "$(calc "$at_kill / 1000000")" \
  "$(calc "$archive_bytes / 1000000")" "$(calc "$total / 1000000")"
