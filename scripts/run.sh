#!/usr/bin/env bash
# Installs what is missing, builds Tabwell, creates the demo database and its
# connections file when absent (through scripts/create-demo.sh, which writes
# the connections file readable by its owner only: it may hold a password),
# and starts Tabwell on it.
#
# Usage: scripts/run.sh              the window
#        scripts/run.sh COMMAND ...  a command line run instead, for example
#                                    scripts/run.sh query "SELECT * FROM PRODUCT"
#
# Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, as on a server
# or in a container) the window is started on a virtual X server (xvfb-run):
# it runs, but nobody sees it; stop it with Ctrl-C. Command line runs need no
# display.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_BUILD_DIR:-$root/build}"
export TABWELL_BUILD_DIR="$build_dir"

# The preparation reports on stderr, apt's and the build's output included:
# stdout is the command's alone, so "scripts/run.sh query ... > out.csv"
# holds only the CSV, on a first run too.
{
    "$root/scripts/install-deps.sh"

    # Only the program is built here; scripts/test.sh builds the tests in the
    # same folder.
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build_dir" --target tabwell -j"$(nproc)"

    "$root/scripts/create-demo.sh"
} >&2

program="$build_dir/tabwell"
if (($# > 0)); then
    # The command line links Qt too; the offscreen platform keeps it from
    # needing an X server.
    if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
        export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
    fi
    exec "$program" "$@"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    cat >&2 <<'EOF'
run: no display (DISPLAY and WAYLAND_DISPLAY are unset), so Tabwell's window
run: starts on a virtual X server where it cannot be seen. Stop it with Ctrl-C.
run: To see the window, run this from a desktop session or over "ssh -X";
run: to use Tabwell without a window: scripts/run.sh query "SELECT * FROM PRODUCT"
EOF
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program"
fi
exec "$program"
