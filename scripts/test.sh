#!/usr/bin/env bash
# Builds everything and runs every test. On a fresh Debian machine, run as
# root, it first installs what the build and the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

. scripts/lib/deps.sh
install_deps_linux

build="${QUENLIT_BUILD_DIR:-$root/build/test}"
status=0

step() { printf '\n== %s\n' "$*"; }

for compiler in g++ clang++; do
  dir="$build/$compiler"
  step "build and test with $compiler"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
done

exit $status
