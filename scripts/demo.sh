#!/usr/bin/env bash
# Builds the updater against a local demo update server, starts that server
# with sample files, runs one complete update from a temporary folder and
# shows the console and the files it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/deps.sh
install_deps_linux

port="${QUENLIT_DEMO_PORT:-28480}"
build="$root/build/demo"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIT_BUILD_TESTS=OFF \
      -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$port" >/dev/null
cmake --build "$build" --target quenlit-updater >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/app"
cp "$build/updater/quenlit-updater" "$work/app/"
printf 'old contents\r\n' > "$work/app/readme.txt"
printf 'old tiny file\r\n' > "$work/app/tiny.dat"

python3 scripts/demo_server.py --port "$port" --seconds 60 &
server_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

echo "--- the console of $work/app/quenlit-updater (Enter given at the prompt) ---"
set +e
echo | "$work/app/quenlit-updater"
code=$?
set -e
echo "--- exit code: $code"
echo "--- files in the updater's folder afterwards ---"
(cd "$work/app" && for f in *; do [ "$f" = quenlit-updater ] && continue; printf '%-12s %6d bytes  sha256 %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -c1-16)"; done)
echo "(tiny.dat kept its old contents: the server sent only 3 bytes; gone.dat was a 404)"
