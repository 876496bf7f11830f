#!/usr/bin/env bash
# Installs what is missing, builds and starts Morvane. Arguments go to the program (none: the
# desktop window; see --help for the command-line mode).
#
# Which community the program syncs with:
# - With arguments, or when the program folder already holds a repository document
#   (settings/repositories.json, the player's own community), the program starts on it as it is,
#   outside any namespace.
# - Otherwise (a fresh machine) it starts against the demo community: a small community built
#   with the tests (build/tests/support/demo/morvane_demo_community) that serves, on 127.0.0.1, a
#   repository document with two repositories and three mods (one optional), their torrents, a
#   delta patch, a tracker and a seeder. The demo and the program run together in a network
#   namespace that has only the loopback interface (as root: unshare -n; otherwise a user
#   namespace: unshare -rn), so nothing leaves the machine. The program gets a fresh program
#   folder (MORVANE_HOME=build/demo-run/home) whose document leads to the demo and whose download
#   folder is build/demo-run/home/mods. With a display it starts the desktop window; without one it
#   runs the mirror mode into build/demo-run/mirror instead and says so. Ctrl+C (or closing the
#   window) ends the program; the demo community is stopped when the script exits. Each demo run
#   starts from an empty build/demo-run.
#
# The program folder is where the program keeps its settings, log and state: MORVANE_HOME when it
# is set, else Morvane in the user's data folder ($XDG_DATA_HOME, else ~/.local/share). To use
# your community's repositories.json, put it into the settings folder below it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVANE_BUILD_DIR:-$root/build}
program="$build/app/shell/morvane"
demo="$build/tests/support/demo/morvane_demo_community"
demo_root="$build/demo-run"
demo_marker=".morvane-demo-run"

# Inside the loopback-only namespace: the demo community, then the program against it.
run_demo_inside_namespace() {
    ip link set lo up
    local demo_pid=""
    # The demo community goes when the script goes, however it ends.
    trap '[ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null; [ -n "$demo_pid" ] && wait "$demo_pid" 2>/dev/null; true' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    "$demo" --folder "$demo_root/community" --home "$demo_root/home" --url-file "$demo_root/url" \
        >"$demo_root/demo.log" 2>&1 &
    demo_pid=$!
    for _ in $(seq 600); do
        [ -s "$demo_root/url" ] && break
        if ! kill -0 "$demo_pid" 2>/dev/null; then
            echo "error: the demo community did not start; see $demo_root/demo.log" >&2
            exit 1
        fi
        sleep 0.2
    done
    if [ ! -s "$demo_root/url" ]; then
        echo "error: the demo community did not start within 120 s; see $demo_root/demo.log" >&2
        exit 1
    fi
    echo "Demo community at $(cat "$demo_root/url") (log: $demo_root/demo.log)"
    echo "Program folder: $demo_root/home. Stop with Ctrl+C; the demo community stops with the script."

    export MORVANE_HOME="$demo_root/home"
    local arguments=()
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "Starting the desktop window; its log is $demo_root/home/morvane.log."
    else
        echo "No display: running the mirror mode against the demo community into $demo_root/mirror instead."
        mkdir -p "$demo_root/mirror"
        arguments=(--mirror "$demo_root/mirror")
    fi
    # Ctrl+C and SIGTERM reach the program, which shuts down in order; the script waits for it and
    # reports how it ended before the demo community is stopped.
    "$program" "${arguments[@]}" &
    local program_pid=$!
    trap 'kill -TERM "$program_pid" 2>/dev/null || true' INT TERM
    local status=0
    while :; do
        wait "$program_pid" && status=0 || status=$?
        kill -0 "$program_pid" 2>/dev/null || break
    done
    trap - INT TERM
    echo "Morvane ended with exit code $status."
    exit "$status"
}

if [ "${1:-}" = "--demo-in-namespace" ]; then
    run_demo_inside_namespace
fi

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

if [ ! -x "$program" ]; then
    echo "error: the build did not produce $program" >&2
    exit 1
fi

# The program folder as the program itself resolves it (see above).
program_folder() {
    if [ -n "${MORVANE_HOME:-}" ]; then
        realpath -m -- "$MORVANE_HOME"
    elif [ -n "${XDG_DATA_HOME:-}" ]; then
        echo "$XDG_DATA_HOME/Morvane"
    else
        echo "${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.local/share/Morvane"
    fi
}

if [ $# -gt 0 ] || [ -f "$(program_folder)/settings/repositories.json" ]; then
    exec "$program" "$@"
fi

if [ ! -x "$demo" ]; then
    echo "error: no repository document in $(program_folder)/settings and no demo community built" >&2
    exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare -n)
elif unshare -rn true 2>/dev/null; then
    namespace=(unshare -rn)
else
    echo "error: no repository document in $(program_folder)/settings, and the demo community needs a" \
         "loopback-only network namespace (run as root, or enable user namespaces)" >&2
    exit 1
fi
echo "No repository document in $(program_folder)/settings: starting Morvane against the demo community."
# Only a folder this script made (it carries the marker) is cleared.
if [ -e "$demo_root" ]; then
    if [ ! -e "$demo_root/$demo_marker" ]; then
        echo "error: $demo_root exists and was not made by this script; move it away" >&2
        exit 1
    fi
    rm -rf -- "$demo_root"
fi
mkdir -p "$demo_root"
touch "$demo_root/$demo_marker"
exec "${namespace[@]}" env MORVANE_BUILD_DIR="$build" bash "$root/scripts/run.sh" --demo-in-namespace
