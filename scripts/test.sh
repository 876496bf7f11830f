#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under CTest inside a network
# namespace that has only the loopback interface, so no test can reach beyond 127.0.0.1.
#
#   bash scripts/test.sh [--sanitize] [ctest arguments...]
#
# --sanitize builds into build-asan (or $MORVANE_ASAN_BUILD_DIR) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the suite there: a memory error, a leak or undefined
# behaviour fails the test that caused it. Leaks wholly inside Qt, libtorrent or OpenSSL are
# suppressed by scripts/lsan.supp. Other arguments go to ctest (for example: -L sync).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sanitize=0
in_netns=0
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) sanitize=1; shift ;;
        --in-netns) in_netns=1; shift ;;
        *) break ;;
    esac
done

cmake_args=()
if [ "$sanitize" = 1 ]; then
    build=${MORVANE_ASAN_BUILD_DIR:-$root/build-asan}
    # -fno-sanitize-recover makes every undefined behaviour end the process with an error
    # instead of printing a line that no test would notice.
    sanitizers="-fsanitize=address,undefined"
    cmake_args=(
        "-DCMAKE_CXX_FLAGS=$sanitizers -fno-sanitize-recover=all -fno-omit-frame-pointer"
        "-DCMAKE_EXE_LINKER_FLAGS=$sanitizers"
        "-DCMAKE_SHARED_LINKER_FLAGS=$sanitizers"
        # Instrumented code runs a few times slower; so does every test's time limit.
        "-DMORVANE_TEST_TIMEOUT_FACTOR=4"
    )
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
else
    build=${MORVANE_BUILD_DIR:-$root/build}
fi

if [ "$in_netns" != 1 ] && [ "${MORVANE_IN_NETNS:-}" != 1 ]; then
    "$root/scripts/install-deps.sh"
    MORVANE_BUILD_DIR=$build "$root/scripts/build.sh" "${cmake_args[@]}"
    if ! command -v unshare >/dev/null || ! unshare -n true 2>/dev/null; then
        echo "error: cannot create a network namespace (run as root); refusing to run the tests" \
             "with a network beyond loopback" >&2
        exit 1
    fi
    passed=()
    [ "$sanitize" = 1 ] && passed=(--sanitize)
    exec unshare -n env MORVANE_IN_NETNS=1 "$0" --in-netns "${passed[@]}" "$@"
fi

ip link set lo up
if ip -o link show | grep -v ': lo:' | grep -q .; then
    echo "error: the test namespace has interfaces other than loopback" >&2
    exit 1
fi

# Each test runs in a process namespace of its own (cmake/MorvaneTesting.cmake), so that stand-in
# games of one test, of another suite or a real game are invisible to the others.
if ! unshare -p -f --mount-proc --kill-child true 2>/dev/null \
        && ! unshare -c -p -f --mount-proc --kill-child true 2>/dev/null; then
    echo "note: no process namespaces here; the tests that watch the process table take turns and" \
         "can still be disturbed by processes outside the suite" >&2
fi

cd "$build"
ctest --output-on-failure --parallel "${MORVANE_TEST_JOBS:-$(nproc)}" --timeout 600 "$@"
