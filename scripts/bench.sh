#!/usr/bin/env bash
# Compares the updater with curl and wget on a real local server: starts nginx
# on 127.0.0.1 from a configuration generated in a temporary folder, builds
# the updater optimised and pointed at it, runs every case with the tools in
# turn (bench/run_bench.py), draws the throughput chart and runs the
# micro-benchmarks. The figures go to bench/results/.
#
#   bash scripts/bench.sh            full run (several minutes)
#   bash scripts/bench.sh --smoke    tiny sizes, one run each: checks that every
#                                    tool got the right bytes and the machinery
#                                    works; it never fails because of speed
#   options: --reps N (runs per case, default 7), --chart-reps N (default 3),
#            --cases big,huge,resume,many,chunked,https,chart,compressed,latency,
#            in_flight,proxy,delta,delta_latency,delta_product,failover,ranged (a subset; the chart needs big, and
#            reaches past 4 GiB with huge),
#            --delta-from REV (the older commit of delta_product, default b9e94d2),
#            --no-micro (skip the micro-benchmarks)
#
# On a fresh Debian machine, run as root, it first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=0
micro=1
cases=all
# The older build of the delta_product case: the project about a day and a
# half and 144 commits before the case came in.
delta_from=b9e94d2
runner_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1; runner_args+=(--smoke) ;;
    --no-micro) micro=0 ;;
    --reps|--chart-reps|--cases) [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      [ "$1" = --cases ] && cases=$2
      runner_args+=("$1" "$2"); shift ;;
    --delta-from) [ $# -ge 2 ] || { echo "$1 needs a commit" >&2; exit 2; }; delta_from=$2; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

. scripts/lib/deps.sh
install_deps_bench && install_deps_https && install_deps_proxies || { echo "bench: cannot install what the benchmark needs" >&2; exit 1; }

if [ "$smoke" = 1 ]; then
  build="${QUENLIT_BENCH_BUILD_DIR:-$root/build-bench-smoke}"
  lifetime=900
else
  build="${QUENLIT_BENCH_BUILD_DIR:-$root/build-bench}"
  lifetime=3600
fi

# nginx's workers must be able to read the document root, so the folder is
# opened to others (its contents are random test data).
work=$(mktemp -d /tmp/quenlit-bench.XXXXXX)
chmod 755 "$work"
nginx_pid=
proxy_pid=
cleanup() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [ -n "${QUENLIT_BENCH_KEEP:-}" ] && echo "bench: kept $work" || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Everything nginx writes stays in $work/nginx; nothing of the system's own
# configuration, logs or pid file is used.
write_nginx_conf() {  # port, https port
  local dir="$work/nginx" user_line="" temp_lines="" module
  mkdir -p "$dir/temp" "$work/root/quenlit"
  if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
    user_line="user nobody $(id -gn nobody);"
  fi
  for module in client_body proxy fastcgi uwsgi scgi; do
    nginx -V 2>&1 | grep -q -- "--without-http_${module}_module" && continue
    temp_lines+="  ${module}_temp_path $dir/temp/$module;"$'\n'
  done
  cat > "$dir/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  log_format sent '\$request_uri \$status \$body_bytes_sent';
  # The compressed case counts all that nginx sent for its files.
  log_format total '\$request_uri \$bytes_sent';
$temp_lines
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  # curl and wget may keep one connection for every file of a case.
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$1;
    root $work/root;
    # What a continued download was sent, for its row.
    location /resume/ { access_log $dir/access.log sent; }
    location /product/ { access_log $dir/product.log total; }
    location /delta/ { access_log $dir/delta.log total; }
    # A release server that holds each connection to 100 Mbit/s.
    location /held/ { limit_rate 12500000; }
  }
  server {
    listen 127.0.0.1:$2 ssl;
    ssl_certificate $work/certs/leaf.pem;
    ssl_certificate_key $work/certs/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/root;
  }
}
EOF
}

start_nginx() {
  local attempt port tls
  for attempt in 1 2 3; do
    port=$(free_port)
    tls=$(free_port)
    write_nginx_conf "$port" "$tls"
    timeout --kill-after=10 "$lifetime" nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" \
      -e "$work/nginx/error.log" >"$work/nginx/stdout.log" 2>&1 &
    nginx_pid=$!
    for _ in $(seq 100); do
      if listening "$port" && listening "$tls"; then nginx_port=$port; nginx_tls_port=$tls; return 0; fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    echo "bench: nginx did not start on port $port (attempt $attempt):" >&2
    cat "$work/nginx/error.log" "$work/nginx/stdout.log" >&2 2>/dev/null || true
  done
  return 1
}

# The https server shows a certificate for localhost from a root of its own,
# which the https build of the updater pins and curl is told to trust.
python3 tests/tls/make_certs.py "$work/certs" || exit 1
chmod 755 "$work/certs" && chmod 644 "$work/certs"/*
nginx_port=
nginx_tls_port=
start_nginx || exit 1
echo "bench: nginx on 127.0.0.1:$nginx_port (https on $nginx_tls_port), work folder $work"

# The latency rows go through a delaying proxy of the bench's own before the
# same nginx: a link of 20 ms round trip.
proxy_port=$(free_port)
timeout --kill-after=10 "$lifetime" python3 bench/latency_proxy.py --listen "$proxy_port" --to "$nginx_port" \
  --rtt-ms 20 --seconds "$lifetime" >"$work/proxy.log" 2>&1 &
proxy_pid=$!
for _ in $(seq 100); do listening "$proxy_port" && break; sleep 0.1; done
listening "$proxy_port" || { echo "bench: the delaying proxy did not start" >&2; cat "$work/proxy.log" >&2; exit 1; }

# An optimised build of a source tree: build_tree SOURCE FOLDER LOG TARGET... -- SETTING...
build_tree() {
  local source=$1 folder=$2 log="$work/configure$3.log" targets=()
  shift 3
  while [ "$1" != -- ]; do targets+=("$1"); shift; done
  shift
  cmake -S "$source" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIT_BUILD_TESTS=OFF "$@" \
        >"$log" 2>&1 || { cat "$log"; exit 1; }
  cmake --build "$folder" --target "${targets[@]}" || exit 1
}

# The update host is built into the program, so the build follows the port.
plain_targets=(quenlit-updater quenlit-publish quenlit_micro_benchmarks quenlit_floor_one_connection_per_file)
plain_settings=(-DQUENLIT_BUILD_BENCHMARKS=ON -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$nginx_port")
build_tree . "$build" "" "${plain_targets[@]}" -- "${plain_settings[@]}"
https_settings=(-DQUENLIT_HTTPS=ON -DQUENLIT_TLS_CA_FILE="$work/certs/ca.pem"
                -DQUENLIT_UPDATE_SERVER_HOST="localhost:$nginx_tls_port")
build_tree . "$build-https" -https quenlit-updater -- "${https_settings[@]}"
# The updater for the proxy, at the default setting and one download at a time.
in_flight=6
for variant in latency latency-one; do
  setting=$in_flight
  [ "$variant" = latency-one ] && setting=1
  build_tree . "$build-$variant" "-$variant" quenlit-updater -- \
             -DQUENLIT_PARALLEL_DOWNLOADS="$setting" -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$proxy_port"
done
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
build_info="Release, $("$compiler" --version | head -n 1)"

# The verified rows: the same program built with the public half of a key
# made for this run, on lists that quenlit-publish signs with it.
mkdir -p "$work/key"
minisign -G -W -p "$work/key/bench.pub" -s "$work/key/bench.key" >/dev/null || exit 1
verified_settings=(-DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$nginx_port"
                   -DQUENLIT_UPDATE_PUBLIC_KEY="$(sed -n 2p "$work/key/bench.pub")")
build_tree . "$build-verified" -verified quenlit-updater -- "${verified_settings[@]}"
# The verified build for the delaying proxy, at the default setting and one
# download at a time: the delta updates of several files over the slow link.
for variant in latency-verified latency-verified-one; do
  setting=$in_flight
  [ "$variant" = latency-verified-one ] && setting=1
  build_tree . "$build-$variant" "-$variant" quenlit-updater -- -DQUENLIT_PARALLEL_DOWNLOADS="$setting" \
             -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$proxy_port" "${verified_settings[@]:1}"
done

# The failover row's build: the verified one with a dead first host, a port
# that stays free until the row holds it with a listener whose SYNs go
# unanswered. Its runs wait 60 s each, so the smoke run leaves the row out.
failover_args=()
if [ "$smoke" = 0 ] && { [ "$cases" = all ] || [[ ",$cases," == *,failover,* ]]; }; then
  dead_port=$(free_port)
  build_tree . "$build-failover" -failover quenlit-updater -- \
             -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$dead_port,127.0.0.1:$nginx_port" "${verified_settings[@]:1}"
  failover_args=(--updater-failover "$build-failover/updater/quenlit-updater" --dead-port "$dead_port")
fi

# The product folder between two builds of the project: the tree of an older
# commit, built the same ways as this one's (the smoke run: the plain way
# only), in folders of the same names.
delta_args=()
if [ "$cases" = all ] || [[ ",$cases," == *,delta_product,* ]]; then
  git cat-file -e "$delta_from^{commit}" 2>/dev/null \
    || { echo "bench: no commit $delta_from in this repository to build the older product from (--delta-from)" >&2; exit 1; }
  from="$work/delta-from"
  mkdir -p "$from/tree"
  git archive "$delta_from" | tar -x -C "$from/tree" || exit 1
  build_tree "$from/tree" "$from/$(basename "$build")" -delta-from "${plain_targets[@]}" -- "${plain_settings[@]}"
  delta_args=(--delta-from "$delta_from" --delta-from-tree "$from/tree" --delta-from-build "$from/$(basename "$build")")
  if [ "$smoke" = 0 ]; then
    build_tree "$from/tree" "$from/$(basename "$build-verified")" -delta-from-verified quenlit-updater -- \
               "${verified_settings[@]}"
    build_tree "$from/tree" "$from/$(basename "$build-https")" -delta-from-https quenlit-updater -- \
               "${https_settings[@]}"
    delta_args+=(--delta-from-build "$from/$(basename "$build-verified")"
                 --delta-from-build "$from/$(basename "$build-https")")
  fi
fi

if [ "$smoke" = 1 ]; then results="$work/results"; else results="$root/bench/results"; fi
mkdir -p "$results"
status=0
python3 bench/run_bench.py --port "$nginx_port" --root "$work/root" --work "$work" \
  --updater "$build/updater/quenlit-updater" --floor "$build/bench/floor/quenlit_floor_one_connection_per_file" \
  --updater-verified "$build-verified/updater/quenlit-updater" --publish "$build/publish/quenlit-publish" \
  --secret-key "$work/key/bench.key" --access-log "$work/nginx/access.log" \
  --product-log "$work/nginx/product.log" --delta-log "$work/nginx/delta.log" --product-build "$build" --product-build "$build-verified" \
  --product-build "$build-https" $(for lib in gcrypt gpg-error z ssl crypto; do
    printf -- '--product-library /usr/lib/%s/lib%s.a ' "$(gcc -dumpmachine)" "$lib"; done) \
  --product-library "$(g++ -print-file-name=libstdc++.a)" \
  --results "$results" --build-info "$build_info" \
  --https-port "$nginx_tls_port" --https-updater "$build-https/updater/quenlit-updater" --ca "$work/certs/ca.pem" \
  --latency-port "$proxy_port" --latency-updater "$build-latency/updater/quenlit-updater" \
  --latency-updater-one "$build-latency-one/updater/quenlit-updater" --in-flight "$in_flight" \
  --latency-verified-updater "$build-latency-verified/updater/quenlit-updater" \
  --latency-verified-updater-one "$build-latency-verified-one/updater/quenlit-updater" \
  "${delta_args[@]}" "${failover_args[@]}" --server-seconds "$lifetime" "${runner_args[@]}" || status=1

# Google Benchmark exits 0 even when a benchmark reports an error, so its
# JSON output is what tells.
if [ "$micro" = 1 ]; then
  echo
  echo "bench: micro-benchmarks"
  micro_json="$results/micro.json"
  micro_run=("$build/bench/micro/quenlit_micro_benchmarks" --benchmark_out="$micro_json" --benchmark_out_format=json)
  [ "$smoke" = 1 ] && micro_run+=(--benchmark_min_time=0.001)
  if "${micro_run[@]}"; then
    python3 - "$micro_json" <<'EOF' || status=1
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
failed = [r["name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
for line in failed:
    print("bench: micro-benchmark failed: " + line, file=sys.stderr)
sys.exit(1 if failed or not runs else 0)
EOF
  else
    status=1
  fi
fi

[ "$status" = 0 ] && echo "bench: done" || echo "bench: FAILED" >&2
exit "$status"
