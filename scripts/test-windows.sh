#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program (preset windows-x86) and runs its
# tests under Wine: the end-to-end cases, the Windows-only checks, and the
# https cases against a second build with QUENLIT_HTTPS (SChannel). On a
# fresh Debian machine, run as root, it first installs the MinGW-w64
# toolchain and Wine through apt. When they cannot be had it prints
# "SKIPPED: <reason>" and exits with 77, except under CI (CI=true, as root
# on Debian), where the real target must be tested: there it fails.
# Otherwise its last line is "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

. scripts/lib/deps.sh

skip() {
  if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ] && [ -f /etc/debian_version ]; then
    echo "FAILED: $* (under CI the Windows build must be tested)"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

install_deps_proxies || skip "tinyproxy and squid are missing and cannot be installed here"
install_deps_static_servers || skip "the static servers of the delta updates are missing and cannot be installed here"
install_deps_windows ||
  skip "the MinGW-w64 toolchain and Wine are missing and cannot be installed here (as root on Debian, apt installs them)"
for tool in cmake ninja python3 i686-w64-mingw32-g++ wine wineserver wineboot minisign; do
  command -v "$tool" >/dev/null || skip "$tool is not on the PATH"
done

build="${QUENLIT_WINDOWS_BUILD_DIR:-$root/build-windows-x86}"
config="$build/tests/windows/windows_tests.json"
passed=0
failed=0
skipped=0

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$config" "$1"; }

give_up() {
  echo "$*"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
}

started=$(now)
printf '== windows-x86: configure and build in %s\n' "$build"
mkdir -p "$build"
ports=()
if [ -n "${QUENLIT_TEST_PORT_BASE:-}" ]; then
  # Moves the fixed test ports, as in scripts/test.sh.
  ports=(-DQUENLIT_WINDOWS_E2E_PORT="$((QUENLIT_TEST_PORT_BASE + 16))"
    -DQUENLIT_WINDOWS_BYNAME_PORT="$((QUENLIT_TEST_PORT_BASE + 17))"
    -DQUENLIT_WINDOWS_TLS_PORT="$((QUENLIT_TEST_PORT_BASE + 18))"
    -DQUENLIT_WINDOWS_PROXY_PORT="$((QUENLIT_TEST_PORT_BASE + 19))"
    -DQUENLIT_WINDOWS_FIRST_HOST_PORT="$((QUENLIT_TEST_PORT_BASE + 21))")
fi
cmake --preset windows-x86 -B "$build" "${ports[@]}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; give_up "configure failed"; }
cmake --build "$build" -j "$jobs" || give_up "the Windows build failed"

# The https build (SChannel), pinned to a root made for the tests.
https_build="$build-https"
certs="$https_build/tls-certs"
printf '\n== windows-x86 https: configure and build in %s\n' "$https_build"
mkdir -p "$https_build"
install_deps_https || give_up "the openssl command for the test certificates is missing"
python3 tests/tls/make_certs.py "$certs" || give_up "the test certificates could not be made"
cmake --preset windows-x86 -B "$https_build" "${ports[@]}" -DQUENLIT_HTTPS=ON -DQUENLIT_TLS_CA_FILE="$certs/ca.pem" \
  >"$https_build/configure.log" 2>&1 || { cat "$https_build/configure.log"; give_up "configure (https) failed"; }
cmake --build "$https_build" -j "$jobs" || give_up "the Windows https build failed"
https_config="$https_build/tests/windows/windows_tests.json"
https_setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$https_config" "$1"; }

# A fresh 32-bit prefix per run, so that nothing of an earlier run or Wine
# version is left in it, and no display: nothing may open a window.
export WINEPREFIX="$build/wine-prefix" WINEARCH=win32 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY WINEDLLOVERRIDES
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# One server for the whole run: every program attaches to it instead of
# starting its own, and the prefix's background processes (started here,
# with their output going nowhere) cannot hold a test's pipes open.
wineserver -p </dev/null >/dev/null 2>&1 || give_up "wineserver could not be started"
# The prefix is made afresh by every run, so it need not stay (it is large).
trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT
printf '\n== wine prefix\n'
boot=$(now)
# mscoree and mshtml off: the prefix must not ask for Mono or Gecko.
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >"$build/wineboot.log" 2>&1 ||
  { cat "$build/wineboot.log"; give_up "wineboot -i failed"; }
echo "initialised in $(since "$boot") s"

suite() {  # title, command...
  local title=$1 log="$build/suite.log" start status summary p f s
  shift
  printf '\n== %s\n' "$title"
  start=$(now)
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  echo "(took $(since "$start") s)"
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "(no summary line: counted as one failure)"
    failed=$((failed + 1))
    return
  fi
  read -r p _ f _ <<<"$summary"
  s=$(grep -E '^[0-9]+ skipped$' "$log" | tail -n 1 | cut -d' ' -f1)
  skipped=$((skipped + ${s:-0}))
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "(exit status $status: counted as one failure)"
    failed=$((failed + 1))
  fi
}

suite "end-to-end cases under Wine" \
  python3 tests/e2e/run_e2e.py --wrapper wine --platform windows \
  --updater "$(setting updater_e2e)" --updater-nolib "$(setting updater_nolib)" --port "$(setting e2e_port)" \
  --in-flight "$(setting in_flight)"
suite "verified build: end-to-end cases under Wine" \
  python3 tests/e2e/run_e2e.py --wrapper wine --platform windows --cases tests/e2e/verified_cases \
  --keys tests/verified/keys --updater "$(setting updater_verified_e2e)" --updater-nolib "$(setting updater_nolib)" \
  --updater-at-3 "$(setting updater_verified_e2e_at_3)" --port "$(setting e2e_port)" --in-flight "$(setting in_flight)"
suite "two update hosts: failover cases under Wine" \
  python3 tests/e2e/run_e2e.py --wrapper wine --platform windows --cases tests/e2e/failover_cases \
  --updater "$(setting updater_failover_e2e)" --updater-nolib "$(setting updater_nolib)" --port "$(setting e2e_port)" \
  --first-port "$(setting first_host_port)" --in-flight "$(setting in_flight)"
suite "verified build, two update hosts: failover cases under Wine" \
  python3 tests/e2e/run_e2e.py --wrapper wine --platform windows --cases tests/e2e/verified_failover_cases \
  --keys tests/verified/keys --updater "$(setting updater_verified_failover_e2e)" \
  --updater-nolib "$(setting updater_nolib)" --port "$(setting e2e_port)" --first-port "$(setting first_host_port)" \
  --in-flight "$(setting in_flight)"
suite "verified build, two update hosts: a large file in ranges at once under Wine" \
  python3 tests/verified/run_ranged.py --wrapper wine --platform windows --updater "$(setting updater_verified_ranged)" \
  --port "$(setting e2e_port)" --first-port "$(setting first_host_port)" --publish "$build/publish/quenlit-publish.exe" \
  --publish-key tests/verified/keys/a.key
suite "console progress under Wine" \
  python3 tests/console/run_progress.py --wrapper wine --updater "$(setting updater_e2e)" --port "$(setting e2e_port)"
suite "Windows checks under Wine" python3 tests/windows/run_windows_tests.py --config "$config" --wrapper wine
suite "quenlit-publish under Wine" \
  python3 tests/publish/run_publish.py --wrapper wine --platform windows --publish "$build/publish/quenlit-publish.exe" \
  --updater-verified "$(setting updater_verified_e2e)" --port "$(setting e2e_port)" --updater-key tests/verified/keys/a.key \
  --proxy-port "$(setting proxy_port)" --in-flight "$(setting in_flight)"
# SChannel comes in through libraries linked at load time; the socket library
# must still be bound by name, so its absence still ends the program with 217.
suite "https build: start-up failure under Wine" \
  python3 tests/windows/run_windows_tests.py --config "$https_config" --wrapper wine --filter '^start-up'
suite "https cases under Wine (SChannel)" \
  python3 tests/tls/run_tls.py --wrapper wine --updater "$(https_setting updater_tls)" \
  --port "$(https_setting tls_port)" --certs "$certs" --in-flight "$(https_setting in_flight)"

suite "through proxies under Wine (the variables, the Internet settings, QUENLIT_PROXY=none)" \
  python3 tests/proxy/run_proxy.py --wrapper wine --platform windows --updater "$(setting updater_e2e)" \
  --verified "$(setting updater_verified_e2e)" --keys tests/verified/keys --updater-noproxy "$(setting updater_noproxy)" \
  --origin-port "$(setting e2e_port)" --proxy-port "$(setting proxy_port)"
suite "https through proxies under Wine (SChannel inside the tunnel)" \
  python3 tests/proxy/run_proxy.py --wrapper wine --platform windows --tls-updater "$(https_setting updater_tls)" \
  --certs "$certs" --origin-port "$(https_setting tls_port)" --proxy-port "$(https_setting proxy_port)"

printf '\n(all of it took %s s)\n' "$(since "$started")"
[ "$skipped" -eq 0 ] || echo "$skipped skipped (they do not apply to Windows)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
