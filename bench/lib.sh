# shellcheck shell=bash
# What the benchmark scripts share; sourced right after "set -euo pipefail" and root (this tree),
# not run. A helper that cannot do its work ends the script with one line on stderr that begins
# with the script's name ($me).

: "${root:?the script sets root before it sources bench/lib.sh}"
me="bench/$(basename "$0")"
fail() { echo "$me: $*" >&2; exit 1; }

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
now() { date +%s.%N; }
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }  # condition: met or MISSED

# Each tool a command on the PATH, in /usr/sbin (nginx) or an absolute path (/usr/bin/time).
need() {  # tool...
  local tool
  for tool; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || fail "$tool is missing (scripts/deps)"
  done
}

# Builds the targets in BUILD_DIR. A folder not configured yet is configured from this tree with
# the cache settings given (Ninja); one that is gets -DKORVALEN_BENCH=ON when they ask for it and
# it is off there.
build_targets() {  # build folder, cache settings (-D...)..., --, target...
  local dir=$1 settings=()
  shift
  while [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "${settings[@]}" >/dev/null
  elif [[ " ${settings[*]} " == *" -DKORVALEN_BENCH=ON "* ]] && ! grep -qx 'KORVALEN_BENCH:BOOL=ON' "$dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$dir" -DKORVALEN_BENCH=ON >/dev/null
  fi
  cmake --build "$dir" --target "$@" >/dev/null
}

# The script's data folder, work: $BENCH_DIR (kept, and reused by the scripts that say so) or a
# new one below /tmp, removed at the end. Whatever the script starts in the background goes into
# pids; at the end, Ctrl-C and TERM included, each is stopped and waited for.
pids=()
make_work() {
  work=${BENCH_DIR:-$(mktemp -d "/tmp/korvalen-bench-$(basename "$0" .sh).XXXXXX")}
  mkdir -p "$work"
  trap end_work EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
end_work() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}

# Reads every file below the folders once, so that the timed commands read from the page cache.
warm() { find "$@" -type f -print0 | xargs -0 -r cat >/dev/null; }

# Figures kept by name, each a list of samples: add_sample, or timed for a command's wall time;
# then their median (the lower of the two middle ones for an even count), the least or the most.
declare -A samples
add_sample() { samples[$1]="${samples[$1]:-} $2"; }  # name, figure
timed() {  # name, command...: runs it and adds its seconds under name
  local name=$1 t0 t1
  shift
  t0=$(now)
  "$@"
  t1=$(now)
  add_sample "$name" "$(calc "$t1 - $t0")"
}
sorted_samples() { tr ' ' '\n' <<<"${samples[$1]:-}" | sed '/^$/d' | sort -g; }
median() { sorted_samples "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
least() { sorted_samples "$1" | head -1; }
most() { sorted_samples "$1" | tail -1; }

# Runs the command under GNU time and sets peak_kib to the peak resident memory of its largest
# process, in KiB; returns the command's status.
measure_peak() {  # command...
  local rc=0
  /usr/bin/time -f %M -o "$work/peak.kib" "$@" || rc=$?
  # shellcheck disable=SC2034 # the script's figure
  peak_kib=$(tail -1 "$work/peak.kib")  # after "Command exited with non-zero status N"
  return "$rc"
}

# Ends the script unless korvalen-update, its output in $work/update.out and update.err, ended
# with exit status 0 and the status text given as its last line; the end of update.err shows why.
expect_update() {  # exit status, status text
  local got
  got=$(tail -1 "$work/update.out")
  if [ "$1" -ne 0 ] || [ "$got" != "$2" ]; then
    tail -5 "$work/update.err" >&2
    fail "korvalen-update ended with exit status $1 and \"$got\", not \"$2\""
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_port() {  # port: until something accepts there (5 s at most)
  for _ in $(seq 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  fail "nothing listens on port $1"
}

# Python's static server (HTTP/1.0, one thread per connection, each connection closed after its
# answer) on FOLDER, on a port of its own: sets server_port.
start_static_server() {  # folder
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$1" >"$work/server.out" 2>"$work/server.log" &
  pids+=($!)
  for _ in $(seq 100); do
    server_port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.out" | head -1)
    [ -n "$server_port" ] && return 0
    sleep 0.1
  done
  fail "the HTTP server did not start"
}

# transfers_bench serve: FOLDER from memory on a port of its own, every answer DELAY_MS late. Sets
# delayed_port.
start_delayed_server() {  # driver, folder, delay in ms, port file
  "$1" serve "$2" "$3" >"$4" &
  pids+=($!)
  for _ in $(seq 500); do
    [ -s "$4" ] && break
    sleep 0.01
  done
  delayed_port=$(head -1 "$4")
  wait_for_port "$delayed_port"
}

# A CA made here and a certificate it signed for 127.0.0.1 and localhost, in DIR: ca.pem (what the
# clients trust), server.pem and server.key (what nginx presents).
make_test_ca() {  # dir
  mkdir -p "$1"
  cat >"$1/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
CNF
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -config "$1/openssl.cnf")
  openssl req -x509 -extensions ca -subj "/CN=Korvalen bench CA" -keyout "$1/ca.key" -out "$1/ca.pem" \
    "${key[@]}" 2>/dev/null
  openssl req -x509 -extensions leaf -subj "/CN=127.0.0.1" -CA "$1/ca.pem" -CAkey "$1/ca.key" \
    -keyout "$1/server.key" -out "$1/server.pem" "${key[@]}" 2>/dev/null
}

# nginx in the foreground (no master, one worker) with its files in DIR, the certificate of
# make_test_ca's DIR for its TLS servers, keep-alive without a request limit and the given lines
# in its http block (the servers). The caller waits for its ports.
start_nginx() {  # dir, test CA dir, lines of the http block
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<CONF
master_process off;
worker_processes 1;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $1/body; proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi; uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  ssl_certificate $2/server.pem;
  ssl_certificate_key $2/server.key;
$3
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$1/" -c "$1/nginx.conf" -e "$1/error.log" &
  pids+=($!)
}

# The lines of an nginx server with HTTPS and HTTP/2 on PORT in front of the plain HTTP server on
# UPSTREAM_PORT, its upstream connections kept alive so that it adds no connection per request.
nginx_proxy() {  # port, upstream port
  cat <<CONF
  upstream delayed { server 127.0.0.1:$2; keepalive 64; }
  server {
    listen 127.0.0.1:$1 ssl http2;
    location / {
      proxy_pass http://delayed;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
CONF
}

# files.xml on stdout for the files of an md5sum list (paths relative to the client folder), each
# with the size of its archive from SIZES (the archive's path, "path.bz2", a tab, its size) and,
# given a sha256sum list of the same files, its SHA-256. The timestamp is now's.
manifest_xml() {  # sizes, md5sum list[, sha256sum list]
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<files>'
  printf '  <header timestamp="%X"/>\n' "$(date +%s)"
  awk -F '\t' -v sha="${3:+1}" '
    FILENAME == ARGV[1] { size[substr($1, 1, length($1) - 4)] = $2; next }
    sha && FILENAME == ARGV[2] { digest[substr($0, 67)] = substr($0, 1, 64); next }
    {
      hash = toupper(substr($0, 1, 32)); path = substr($0, 35); archive = size[path]
      extra = sha ? sprintf(" sha256=\"%s\"", digest[path]) : ""
      gsub(/&/, "\\&amp;", path); gsub(/</, "\\&lt;", path); gsub(/"/, "\\&quot;", path)
      gsub(/\//, "\\", path)
      printf "  <file path=\"%s\" hash=\"%s\" size=\"%s\"%s/>\n", path, hash, archive, extra
    }' "$1" ${3:+"$3"} "$2"
  echo '</files>'
}

# The sample data of bench/sampledata.py (its commands: update-client, large-file, random-files).
sample_data() { python3 "$root/bench/sampledata.py" "$@"; }
