#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time on a copy of its
# seed corpus, so a normal run never grows the committed corpus. Fails on any
# crash, sanitizer report, leak, timeout or broken invariant.
#
#   scripts/fuzz.sh [--seconds N] [--only HARNESS]
#
# N is per harness (default 20). Inputs that fail are kept in the build
# directory's artifacts folder; run a harness binary on one to replay it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=20
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --only) only=${2:?--only needs a harness name}; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--only url|list|transaction|signature|gzip|block_index|multipart]" >&2; exit 2 ;;
  esac
done
case $seconds in ''|*[!0-9]*) echo "--seconds needs a whole number" >&2; exit 2 ;; esac

build="${QUENLIT_FUZZ_BUILD_DIR:-$root/build-fuzz}"
artifacts="$build/fuzz-artifacts"
harnesses=(url list transaction signature gzip block_index multipart)
[ -n "$only" ] && harnesses=("$only")
jobs=$(nproc 2>/dev/null || echo 2)

printf '== fuzz: configure and build in %s\n' "$build"
mkdir -p "$build"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQUENLIT_FUZZ=ON \
      >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  echo "0 passed, ${#harnesses[@]} failed"
  exit 1
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("quenlit_fuzz_$h"); done
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}"; then
  echo "0 passed, ${#harnesses[@]} failed"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

passed=0
failed=0
for h in "${harnesses[@]}"; do
  corpus="$work/$h"
  mkdir -p "$corpus"
  # A harness without its seeds would start from nothing and prove little.
  if ! cp tests/fuzz/corpus/"$h"/* "$corpus"/; then
    printf '%s: FAILED (its seed corpus could not be copied)\n' "$h"
    failed=$((failed + 1))
    continue
  fi
  log="$build/fuzz-$h.log"
  printf '\n== fuzz %s: %s s\n' "$h" "$seconds"
  # -timeout catches a hang; -rss_limit_mb a response that makes memory run away.
  "$build/tests/fuzz/quenlit_fuzz_$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$artifacts/$h-" "$corpus" >"$log" 2>&1
  status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $status -eq 0 ] && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|invariant broken' "$log"; then
    printf '%s: %s executions, passed\n' "$h" "${executions:-0}"
    passed=$((passed + 1))
  else
    grep -E 'invariant broken|runtime error:|ERROR:|SUMMARY:|^    #[0-9] ' "$log" | head -n 30
    printf '%s: %s executions, FAILED (exit %s; log %s; inputs in %s)\n' \
      "$h" "${executions:-?}" "$status" "$log" "$artifacts"
    failed=$((failed + 1))
  fi
done

printf '\n%d passed, %d failed\n' "$passed" "$failed"
exit $((failed > 0))
