#!/usr/bin/env bash
# Creates the embedded demo database (build/demo/demo.fdb) from
# scripts/demo.sql, and the connections file beside the program
# (build/dbxconnections.ini) that points Tabwell at it. Each is made only
# when absent; --force rebuilds the database (the connections file is never
# overwritten, since an operator may have edited it).
#
# Usage: scripts/create-demo.sh [--force]
# Environment: TABWELL_BUILD_DIR  build folder (default: build/ in the repository)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_BUILD_DIR:-$root/build}"
force=0

for arg in "$@"; do
    case "$arg" in
        --force) force=1 ;;
        -h | --help)
            sed -n '2,9s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        *)
            echo "usage: scripts/create-demo.sh [--force]" >&2
            exit 2
            ;;
    esac
done

say() { printf 'create-demo: %s\n' "$*" >&2; }

mkdir -p "$build_dir/demo"
build_dir="$(cd "$build_dir" && pwd)"
db="$build_dir/demo/demo.fdb"
ini="$build_dir/dbxconnections.ini"

if [[ -e "$db" && "$force" -eq 0 ]]; then
    say "$db exists (use --force to rebuild it)"
else
    if ! command -v isql-fb >/dev/null; then
        say "isql-fb not found: run scripts/install-deps.sh first"
        exit 1
    fi
    # Build under a temporary name and move it into place, so a failed run
    # never leaves a half-filled database that later runs would keep.
    tmp_db="$build_dir/demo/demo.fdb.tmp.$$"
    script="$(mktemp)"
    trap 'rm -f "$tmp_db" "$script"' EXIT
    rm -f "$tmp_db"
    # INPUT keeps isql-fb's error messages pointing at lines of demo.sql.
    # A quote in a path is doubled inside the SQL string literal.
    sql_file="$root/scripts/demo.sql"
    {
        echo "SET BAIL ON;"
        echo "CREATE DATABASE '${tmp_db//\'/\'\'}' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;"
        echo "INPUT '${sql_file//\'/\'\'}';"
    } >"$script"
    say "creating $db"
    # No host in the path: the embedded engine creates the file in-process.
    isql-fb -q -b -ch UTF8 -i "$script"
    mv -f "$tmp_db" "$db"
    rm -f "$script"
    trap - EXIT
    say "created $db"
fi

if [[ -e "$ini" ]]; then
    say "$ini exists; left as it is"
else
    # The file may come to hold a password in the clear: readable by its
    # owner only, from the moment it exists.
    (umask 077 && cat >"$ini") <<EOF
; Connection settings of Tabwell: the section [Larvex] is read at the first
; command that needs the database. A Database value without a host opens the
; file with the embedded engine; "localhost:/path/file.fdb" goes through the
; Firebird server (then User_Name and Password must be a server login).
[Larvex]
DriverName=Interbase
Database=$db
User_Name=SYSDBA
Password=
SQLDialect=3
ServerCharSet=UTF8
WaitOnLocks=True
Interbase TransIsolation=ReadCommited
Trim Char=False
BlobSize=-1
EOF
    say "wrote $ini"
fi
