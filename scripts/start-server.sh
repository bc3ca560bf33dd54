#!/usr/bin/env bash
# Starts the local Firebird 3 server (SuperServer under its guardian) when it
# is not already answering, then waits until it accepts connections on its
# port. Safe to run any number of times.
#
# The Debian package installs the server but, without systemd (containers,
# chroots), nothing starts it; this does what the service unit would do.
#
# Environment:
#   TABWELL_SERVER_TIMEOUT  seconds to wait for the port (default 30)
set -euo pipefail

readonly FB_HOST=127.0.0.1
readonly FB_PORT=3050
readonly RUN_DIR=/run/firebird3.0
readonly PID_FILE="$RUN_DIR/firebird.pid"
readonly GUARD=/usr/sbin/fbguard
readonly LOG_FILE=/var/log/firebird/firebird3.0.log
readonly TIMEOUT="${TABWELL_SERVER_TIMEOUT:-30}"

say() { printf 'start-server: %s\n' "$*" >&2; }

port_open() {
    # bash's /dev/tcp needs no extra package; the subshell closes the socket.
    (exec 3<>"/dev/tcp/$FB_HOST/$FB_PORT") 2>/dev/null
}

# True when some process runs the guardian binary. /proc is read directly
# because pidof/pgrep are not on every minimal image.
guard_running() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        if [[ "$(readlink "$exe" 2>/dev/null)" == "$GUARD" ]]; then
            return 0
        fi
    done
    return 1
}

if port_open; then
    say "Firebird server already accepts connections on port $FB_PORT"
    exit 0
fi

if [[ ! -x "$GUARD" ]]; then
    say "$GUARD not found: install firebird3.0-server (scripts/install-deps.sh)"
    exit 1
fi

if ! guard_running; then
    if [[ "$(id -u)" -ne 0 ]]; then
        say "the server is not running and starting it needs root"
        exit 1
    fi
    mkdir -p "$RUN_DIR"
    chown firebird:firebird "$RUN_DIR"
    chmod 0770 "$RUN_DIR"
    rm -f "$PID_FILE"
    say "starting the Firebird server"
    # The guardian forks into the background and restarts the server if it
    # dies; it must run as the firebird user, who owns the security database.
    su -s /bin/sh firebird -c "$GUARD -daemon -forever -pidfile $PID_FILE"
else
    say "the Firebird guardian is running; waiting for the server"
fi

deadline=$((SECONDS + TIMEOUT))
until port_open; do
    if ((SECONDS >= deadline)); then
        say "the server did not accept connections on $FB_HOST:$FB_PORT within ${TIMEOUT}s"
        if [[ -r "$LOG_FILE" ]]; then
            say "last lines of $LOG_FILE:"
            tail -n 20 "$LOG_FILE" >&2
        fi
        exit 1
    fi
    sleep 0.2
done
say "Firebird server accepts connections on port $FB_PORT"
