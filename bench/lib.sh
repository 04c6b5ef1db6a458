# What the benchmarks share; sourced from the repository's root:
#
#   . bench/lib.sh
#   bench_install PKG...              installs those of the Debian packages that are
#                                     missing, quietly
#   bench_build DIR TARGET...         a Release build without tests in DIR: configures
#                                     quietly (with BENCH_CMAKE_ARGS, if set), then
#                                     builds the targets
#   bench_https_service W TREE        nginx (Debian's nginx-light) serving TREE over
#                                     HTTPS with HTTP/2 offered and a private CA, files
#                                     in W; sets NGINX_PORT and exports SSL_CERT_FILE
#   bench_http_service W TREE         nginx serving TREE over plain HTTP on loopback;
#                                     sets NGINX_PORT and BASE
#   bench_relay W DELAY               bench/wan_relay.py in front of it (LOSS and
#                                     LINK_RATE from the environment); sets BASE, the
#                                     connections it counts go to W/connections
#   bench_stop_services               stops both (also when the script exits)
#   bench_program_and_tree TREE ARG...
#                                     installs what building needs, builds the program
#                                     and make-sample-tree in build/bench (BIN: the
#                                     program), and writes a sample tree into TREE with
#                                     ARGs unless a complete one is there from before

. scripts/lib/apt.sh

bench_install() {
  local need
  mapfile -t need < <(apt_missing "$@")
  if [ ${#need[@]} -gt 0 ]; then
    if $APT_SUDO apt-get update -qq >/dev/null; then
      $APT_SUDO apt-get install -y -qq "${need[@]}" >/dev/null
    fi
  fi
}

bench_build() {
  local dir=$1
  shift
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVNTL_TESTS=OFF -UVNTL_HTTP2_CONNECTIONS \
    ${BENCH_CMAKE_ARGS:-} >/dev/null
  cmake --build "$dir" -j "${JOBS:-2}" --target "$@"
}

bench_program_and_tree() {
  local tree=$1
  shift
  bash scripts/install-deps.sh
  bench_build build/bench vntl-offline-downloader make-sample-tree
  BIN=build/bench/vntl-offline-downloader
  if [ ! -f "$tree/.complete" ]; then
    rm -rf "$tree"
    echo "== generating the tree in $tree"
    build/bench/make-sample-tree "$tree" "$@" >/dev/null
    touch "$tree/.complete"
  fi
}

# bench_paired RUNS 'COMMAND_A' 'COMMAND_B': runs A and B in turn (A B A B
# ...) RUNS times each through sh -c, output thrown away, and prints the
# median wall seconds of A, of B and the median of the ratios A/B taken pair
# by pair (pairing keeps the ratio fair when the machine's speed drifts).
bench_paired() {
  local runs=$1 a=$2 b=$3 i t0 t1 t2
  local rows=""
  for i in $(seq "$runs"); do
    t0=$(date +%s.%N)
    sh -c "$a" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    sh -c "$b" >/dev/null 2>&1 || true
    t2=$(date +%s.%N)
    rows+="$(awk -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN { printf "%.3f %.3f %.4f", t1 - t0, t2 - t1, (t1 - t0) / (t2 - t1) }')"$'\n'
  done
  printf '%s' "$rows" | awk '
    { a[NR] = $1; b[NR] = $2; r[NR] = $3 }
    function median(v, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { printf "%.3f %.3f %.3f\n", median(a, NR), median(b, NR), median(r, NR) }'
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

BENCH_PIDS=""
bench_stop_services() {
  # shellcheck disable=SC2086
  [ -z "$BENCH_PIDS" ] || kill $BENCH_PIDS 2>/dev/null || true
  wait 2>/dev/null || true
  BENCH_PIDS=""
}

# Starts nginx with the files of W and the server block(s) given in HTTP
# (lines of its http block).
bench_nginx() {
  local w=$1 http=$2
  cat >"$w/nginx.conf" <<CONF
daemon off; master_process off; pid $w/nginx.pid; error_log $w/error.log;
worker_rlimit_nofile 4096;
events { worker_connections 2048; }
http {
  access_log off; client_body_temp_path $w; proxy_temp_path $w; keepalive_requests 100000;
$http
}
CONF
  /usr/sbin/nginx -c "$w/nginx.conf" -p "$w" &
  BENCH_PIDS="$BENCH_PIDS $!"
  trap bench_stop_services EXIT
}

bench_https_service() {
  local w=$1 tree=$2
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -days 2 -keyout "$w/key.pem" -out "$w/cert.pem" 2>/dev/null
  NGINX_PORT=$(bench_free_port)
  bench_nginx "$w" "  http2_max_concurrent_streams 128;
  server { listen 127.0.0.1:$NGINX_PORT ssl http2; root $tree;
           ssl_certificate $w/cert.pem; ssl_certificate_key $w/key.pem; }"
  export SSL_CERT_FILE=$w/cert.pem
}

bench_http_service() {
  local w=$1 tree=$2
  NGINX_PORT=$(bench_free_port)
  bench_nginx "$w" "  sendfile on;
  server { listen 127.0.0.1:$NGINX_PORT; root $tree; }"
  BASE="http://127.0.0.1:$NGINX_PORT"
  for _ in $(seq 50); do
    curl -s -o /dev/null "$BASE/" && break
    sleep 0.1
  done
}

bench_relay() {
  local w=$1 delay=$2 port
  port=$(bench_free_port)
  python3 bench/wan_relay.py "$port" "$NGINX_PORT" "$delay" "$w/connections" &
  BENCH_PIDS="$BENCH_PIDS $!"
  RELAY=$!
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
    sleep 0.1
  done
  BASE="https://127.0.0.1:$port"
}
