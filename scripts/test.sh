#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under CTest inside a network
# namespace that has only the loopback interface, so no test can reach beyond 127.0.0.1.
# Extra arguments go to ctest (for example: -L sync).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVANE_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

if [ "${MORVANE_IN_NETNS:-}" != 1 ]; then
    if ! command -v unshare >/dev/null || ! unshare -n true 2>/dev/null; then
        echo "error: cannot create a network namespace (run as root); refusing to run the tests" \
             "with a network beyond loopback" >&2
        exit 1
    fi
    exec unshare -n env MORVANE_IN_NETNS=1 "$0" --in-netns "$@"
fi

[ "${1:-}" = "--in-netns" ] && shift
ip link set lo up
if ip -o link show | grep -v ': lo:' | grep -q .; then
    echo "error: the test namespace has interfaces other than loopback" >&2
    exit 1
fi

cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
