#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end suites with
# g++, with clang++, with AddressSanitizer and UndefinedBehaviorSanitizer and
# with ThreadSanitizer (there the end-to-end cases of downloads at once),
# the https build's suite (g++, and clang++ with the sanitizers),
# the Windows build under Wine, a bounded fuzzing run, the benchmark in its
# smoke mode and a check of the documentation's links. On a fresh Debian
# machine, run as root, it first installs what it needs through apt.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

. scripts/lib/deps.sh
install_deps_linux || { echo "cannot install the build tools"; exit 1; }
install_deps_proxies || { echo "cannot install the proxies the tests go through"; exit 1; }
install_deps_static_servers || { echo "cannot install the static servers the delta updates are checked against"; exit 1; }

build="${QUENLIT_BUILD_DIR:-$root/build/test}"
results=()
failed=0
skipped_tests=()  # "suite: test (reason)" for every test that did not run

record() {  # name, exit status (77: skipped, with the reason printed above)
  case $2 in
    0) results+=("passed   $1") ;;
    77) results+=("SKIPPED  $1") ;;
    *) results+=("FAILED   $1"); failed=$((failed + 1)) ;;
  esac
}

# The tests a log names as skipped: GoogleTest's "[  SKIPPED ] Suite.Name"
# and the runners' "skip NAME: reason".
note_skips() {  # suite name, log file
  local line
  while IFS= read -r line; do
    skipped_tests+=("$1: $line")
  done < <(sed -n -e 's/^\[  SKIPPED \] \([^ ]*\) ([0-9]* ms)$/\1/p' -e 's/^skip \(.*\)$/\1/p' "$2" | sort -u)
}

suite() {  # name, extra cmake arguments...
  local name=$1; shift
  local dir="$build/$name"
  printf '\n== %s: build and test\n' "$name"
  if cmake -S . -B "$dir" -G Ninja "${ports[@]}" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; false; }; then
    if cmake --build "$dir" -j "$jobs"; then
      (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs")
      record "$name" $?
      # ctest keeps every test's whole output here, skipped ones included.
      note_skips "$name" "$dir/Testing/Temporary/LastTest.log"
      return
    fi
  fi
  record "$name" 1
}

# QUENLIT_TEST_PORT_BASE moves the fixed loopback ports of the test servers,
# so that two test runs on one machine (two work trees) do not meet.
ports=()
if [ -n "${QUENLIT_TEST_PORT_BASE:-}" ]; then
  base=$QUENLIT_TEST_PORT_BASE
  ports=(-DQUENLIT_E2E_PORT="$base" -DQUENLIT_BINDING_E2E_PORT="$((base + 2))" -DQUENLIT_CONSOLE_PORT="$((base + 4))"
    -DQUENLIT_TLS_E2E_PORT="$((base + 8))" -DQUENLIT_PROXY_E2E_PORT="$((base + 10))")
fi

mkdir -p "$build"
# The documentation's relative links name files and headings that exist.
printf '\n== links\n'
python3 tests/docs/check_links.py "$root"
record links $?
suite gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
suite clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
suite sanitizers -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQUENLIT_SANITIZE=ON
# ThreadSanitizer: the unit tests, and the end-to-end cases of downloads at
# once; a report fails the test it comes from.
suite threads -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQUENLIT_SANITIZE_THREAD=ON

# The https build, with g++ and with clang++ under the sanitizers. Its test
# certificates come first: the build pins their root.
certs="$build/tls-certs"
if install_deps_https && python3 tests/tls/make_certs.py "$certs"; then
  https=(-DQUENLIT_HTTPS=ON -DQUENLIT_TLS_CA_FILE="$certs/ca.pem" -DQUENLIT_TLS_TEST_CERTS="$certs")
  suite https -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc "${https[@]}"
  suite https-sanitizers -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DQUENLIT_SANITIZE=ON "${https[@]}"
else
  echo "the https build's packages or test certificates are missing"
  record https 1
fi

for extra in test-windows fuzz bench; do
  script="scripts/$extra.sh"
  if [ ! -f "$script" ]; then
    printf '\n== %s\n%s is missing\n' "$extra" "$script"
    record "$extra" 1
    continue
  fi
  args=()
  case $extra in
    fuzz) args=(--seconds "${QUENLIT_FUZZ_SECONDS:-30}") ;;
    bench) args=(--smoke) ;;
  esac
  printf '\n== %s\n' "$extra"
  bash "$script" "${args[@]}" 2>&1 | tee "$build/$extra.log"
  record "$extra" "${PIPESTATUS[0]}"
  note_skips "$extra" "$build/$extra.log"
done

printf '\n== summary\n'
printf '%s\n' "${results[@]}"
passed=0 skipped=0
for line in "${results[@]}"; do
  case $line in passed*) passed=$((passed + 1)) ;; SKIPPED*) skipped=$((skipped + 1)) ;; esac
done
summary="suites: $passed passed, $failed failed"
[ "$skipped" -gt 0 ] && summary="$summary, $skipped skipped"
echo "$summary"
echo "tests skipped: ${#skipped_tests[@]}"
[ "${#skipped_tests[@]}" -eq 0 ] || printf '  %s\n' "${skipped_tests[@]}"
exit $((failed > 0))
