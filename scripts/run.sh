#!/usr/bin/env bash
# Installs what is missing, builds and starts Morvane. Arguments go to the program
# (none: the desktop window; see --help for the command-line mode).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVANE_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

program="$build/app/shell/morvane"
if [ ! -x "$program" ]; then
    echo "Morvane's libraries are built; the program's entry point is not part of this build yet."
    exit 0
fi
exec "$program" "$@"
