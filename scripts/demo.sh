#!/usr/bin/env bash
# Builds the updater against a local demo update server, starts that server
# with sample files, runs one complete update from a temporary folder and
# shows the console and the files it wrote. Then the verified round: a key
# pair made on the spot, a sample folder signed with quenlit-publish, the
# updater built with the public key and run three times (the files are
# installed; every file is up to date; one served file changed without a new
# signature is refused and the old file kept), then one key rotation: a list
# signed by a new key is refused until keys-2.txt is published, then installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/deps.sh
install_deps_linux

port="${QUENLIT_DEMO_PORT:-28480}"
verified_port=$((port + 1))
build="$root/build/demo"
verified_build="$root/build/demo-verified"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIT_BUILD_TESTS=OFF \
      -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$port" >/dev/null
cmake --build "$build" --target quenlit-updater >/dev/null

work=$(mktemp -d)
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {  # port, more arguments of the demo server
  local server_port=$1
  shift
  python3 scripts/demo_server.py --port "$server_port" --seconds 60 "$@" &
  server_pids+=($!)
  for _ in $(seq 50); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $server_port), 0.2)" 2>/dev/null && return
    sleep 0.1
  done
}

run_updater() {  # folder
  echo "--- the console of $1/quenlit-updater (Enter given at the prompt) ---"
  set +e
  echo | "$1/quenlit-updater"
  code=$?
  set -e
  echo "--- exit code: $code"
}

list_files() {  # folder
  echo "--- files in the updater's folder afterwards ---"
  (cd "$1" && for f in *; do [ "$f" = quenlit-updater ] && continue; printf '%-22s %6d bytes  sha256 %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -c1-16)"; done)
}

mkdir -p "$work/app"
cp "$build/updater/quenlit-updater" "$work/app/"
printf 'old contents\r\n' > "$work/app/readme.txt"
printf 'old tiny file\r\n' > "$work/app/tiny.dat"

start_server "$port"
run_updater "$work/app"
list_files "$work/app"
echo "(tiny.dat kept its old contents: the server sent only 3 bytes; gone.dat was a 404)"

echo
echo "=== Verified updates: only what the publisher signed ==="
# A throwaway key pair; a real publisher keeps the secret key off the server.
mkdir -p "$work/keys"
minisign -G -W -p "$work/keys/demo.pub" -s "$work/keys/demo.key" >/dev/null
public_key=$(sed -n 2p "$work/keys/demo.pub")
cmake -S . -B "$verified_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIT_BUILD_TESTS=OFF \
      -DQUENLIT_UPDATE_SERVER_HOST="127.0.0.1:$verified_port" -DQUENLIT_UPDATE_PUBLIC_KEY="$public_key" >/dev/null
cmake --build "$verified_build" --target quenlit-updater quenlit-publish >/dev/null
echo "key pair made with minisign -G -W; the updater built with -DQUENLIT_UPDATE_PUBLIC_KEY=$public_key"

# What the demo server gives: the release's files and, in quenlit/, the list.
served="$work/served"
mkdir -p "$served/release"
printf 'Quenlit 2.5 - release notes\r\nSigned by its publisher.\r\n' > "$served/release/readme.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 64)' > "$served/release/quenlit.dat"
printf '[quenlit]\r\nchannel=stable\r\n' > "$served/release/settings.ini"
echo
echo "\$ quenlit-publish --base-url http://127.0.0.1:$verified_port/release --secret-key demo.key release quenlit"
(cd "$served" && "$verified_build/publish/quenlit-publish" --base-url "http://127.0.0.1:$verified_port/release" \
   --secret-key "$work/keys/demo.key" release quenlit)
echo "--- quenlit/files.txt ---"
tr -d '\r' < "$served/quenlit/files.txt"
echo "--- quenlit/files.txt.minisig, checked by minisign itself ---"
cat "$served/quenlit/files.txt.minisig"
minisign -V -q -P "$public_key" -m "$served/quenlit/files.txt" && echo "(minisign -V: the signature verifies)"

mkdir -p "$work/verified-app"
cp "$verified_build/updater/quenlit-updater" "$work/verified-app/"
printf 'old contents\r\n' > "$work/verified-app/readme.txt"
printf 'old quenlit.dat\r\n' > "$work/old-quenlit.dat"
cp "$work/old-quenlit.dat" "$work/verified-app/quenlit.dat"
start_server "$verified_port" --root "$served"

echo
echo "== first run: the signed files are installed"
run_updater "$work/verified-app"
list_files "$work/verified-app"
echo "(quenlit-updater.state keeps the newest signed timestamp it accepted, against rollbacks)"

echo
echo "== second run: every file is already the signed one; nothing is fetched again"
run_updater "$work/verified-app"

echo
echo "== third run: quenlit.dat changed on the server by someone without the key (the list not signed"
echo "   again), and an installation that still holds the old quenlit.dat"
printf 'Not what the publisher signed.\r\n' > "$served/release/quenlit.dat"
cp "$work/old-quenlit.dat" "$work/verified-app/quenlit.dat"
run_updater "$work/verified-app"
list_files "$work/verified-app"
echo "(quenlit.dat kept its old contents: the served bytes are not the listed size and SHA-256)"

echo
echo "=== Key rotation: the publisher moves to a new key without reinstalling the updaters ==="
minisign -G -W -p "$work/keys/new.pub" -s "$work/keys/new.key" >/dev/null
new_key=$(sed -n 2p "$work/keys/new.pub")
printf 'Quenlit 2.6 - signed with the new key\r\n' > "$served/release/readme.txt"
echo "\$ quenlit-publish --base-url http://127.0.0.1:$verified_port/release --secret-key new.key release quenlit"
(cd "$served" && "$verified_build/publish/quenlit-publish" --base-url "http://127.0.0.1:$verified_port/release" \
   --secret-key "$work/keys/new.key" release quenlit)

echo
echo "== fourth run: the list is signed by a key this updater was not built with"
run_updater "$work/verified-app"

printf 'threshold: 1\nkey: %s\n' "$public_key" > "$work/keys/first.txt"
printf 'threshold: 1\nkey: %s\n' "$new_key" > "$work/keys/next.txt"
echo
echo "\$ quenlit-publish rotate --next first.txt --secret-key demo.key quenlit   (the build's own set, kept as keys-1.txt)"
"$verified_build/publish/quenlit-publish" rotate --next "$work/keys/first.txt" --secret-key "$work/keys/demo.key" \
  "$served/quenlit"
echo "\$ quenlit-publish rotate --keys quenlit/keys-1.txt --next next.txt --secret-key demo.key --secret-key new.key quenlit"
"$verified_build/publish/quenlit-publish" rotate --keys "$served/quenlit/keys-1.txt" --next "$work/keys/next.txt" \
  --secret-key "$work/keys/demo.key" --secret-key "$work/keys/new.key" "$served/quenlit"
echo "--- quenlit/keys-2.txt, signed by the old key (handing over) and the new one ---"
cat "$served/quenlit/keys-2.txt"

echo
echo "== fifth run: keys-2.txt is taken, and the list signed by the new key installs"
run_updater "$work/verified-app"
list_files "$work/verified-app"
echo "--- quenlit-updater.state: the newest timestamp and the key set now trusted ---"
cat "$work/verified-app/quenlit-updater.state"
