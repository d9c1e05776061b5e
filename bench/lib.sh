# What the benchmark scripts share; sourced, not run. Every function ends the script with a line
# on stderr, named after the script, when it cannot do its work.

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
now() { date +%s.%N; }

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_port() {  # port: until something accepts there (5 s at most)
  for _ in $(seq 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  exit 1
}

# transfers_bench serve: FOLDER from memory on a port of its own, every answer DELAY_MS late. Sets
# delayed_port and adds the server to the caller's pids.
start_delayed_server() {  # driver, folder, delay in ms, port file
  "$1" serve "$2" "$3" >"$4" &
  pids+=($!)
  for _ in $(seq 500); do [ -s "$4" ] && break; sleep 0.01; done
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
