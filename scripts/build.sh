#!/usr/bin/env bash
# Configures and builds Morvane into ./build (or $MORVANE_BUILD_DIR). Arguments go to the cmake
# configure step (for example -DCMAKE_CXX_FLAGS=...); $MORVANE_JOBS caps the parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVANE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" --parallel "${MORVANE_JOBS:-$(nproc)}"
