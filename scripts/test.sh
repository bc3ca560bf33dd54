#!/usr/bin/env bash
# Installs what is missing, checks the source layout against .clang-format,
# starts the Firebird server, builds Tabwell with its tests, checks that every
# source compiles on its own (without the unity batches) and runs the whole
# suite, then builds the suite again with
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-sanitize/) and
# runs it there too. Exits non-zero at the first stage that fails.
#
# Usage: scripts/test.sh [--no-sanitize]
#   --no-sanitize  skip the sanitizer build and its run (--sanitize, which
#                  asked for them before they ran by default, is accepted)
#
# Environment:
#   TABWELL_BUILD_DIR  build folder (default: build/ in the repository)
#   CMAKE_GENERATOR    generator of a new build folder (default Ninja)
#   CTEST_PARALLEL     tests run at once (default 4; on two cores no
#                      slower than 2, and the figure the loop was timed with)
#   ASAN_OPTIONS, UBSAN_OPTIONS  passed on to the sanitizer run
#
# Each stage is a function named stage_<name>; add one and list it in
# "stages" below.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_BUILD_DIR:-$root/build}"
sanitize_dir="$build_dir-sanitize"
jobs="$(nproc)"
ctest_parallel="${CTEST_PARALLEL:-4}"

# Widgets tests never need a screen.
export QT_QPA_PLATFORM=offscreen
# Ninja for a new build folder (one already configured keeps its generator):
# it starts compiling a program's sources before the libraries it links are
# archived, which keeps both cores busy; the build takes about a tenth less.
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"

# The sanitizer stage finds what the plain run cannot, so continuous
# integration runs both; on two cores it adds about as much time again
# (building from scratch takes longest).
sanitize=1
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=1 ;;
        --no-sanitize) sanitize=0 ;;
        -h | --help)
            # the header comment, up to the environment list
            sed -n '2,18s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        *)
            echo "usage: scripts/test.sh [--no-sanitize]" >&2
            exit 2
            ;;
    esac
done
stages=(deps format server build alone package unit)
[ "$sanitize" -eq 1 ] && stages+=(sanitize)

stage_deps() {
    "$root/scripts/install-deps.sh"
}

# Every C++ file under src/ tests/ bench/ fuzz/ laid out as .clang-format
# says; the files that differ are listed (`clang-format -i FILE` fixes one).
stage_format() {
    local bad
    # One clang-format per file, as many at once as there are cores.
    bad="$(cd "$root" && find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
        xargs -0 -P "$jobs" -n 8 sh -c 'for f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh |
        sort)"
    if [ -n "$bad" ]; then
        printf 'not formatted (%d files):\n' "$(printf '%s\n' "$bad" | wc -l)" >&2
        printf '  %s\n' $bad >&2
        return 1
    fi
    echo "format: every file under src tests bench fuzz laid out as .clang-format says" >&2
}

# The server tests connect through localhost:.
stage_server() {
    "$root/scripts/start-server.sh"
}

configure_and_build() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@"
    cmake --build "$dir" -j"$jobs"
}

run_ctest() {
    ctest --test-dir "$1" --output-on-failure -j"$ctest_parallel"
}

stage_build() {
    configure_and_build "$build_dir"
}

# Every source compiles on its own, as a build without unity batches
# compiles it: a missing include or namespace qualifier that an earlier file
# of its batch supplies shows here, file by file, not as a later broken build.
stage_alone() {
    "$root/scripts/compile-alone.py" "$build_dir" --jobs "$jobs"
}

# The Debian package, made by cpack from the build folder and checked
# unpacked into a temporary root (dpkg -x): its files, its control fields and
# dependencies, the desktop entry, the manual page, and the program there
# answering --version with the drivers file the package installs.
stage_package() {
    local deb tmp files expected name deps bad=0 version out warnings
    rm -f "$build_dir"/tabwell_*.deb
    (cd "$build_dir" && cpack -G DEB) >&2
    deb="$(echo "$build_dir"/tabwell_*.deb)"
    [ -f "$deb" ] || { echo "package: cpack made no tabwell_*.deb" >&2; return 1; }
    tmp="$(mktemp -d)"
    # shellcheck disable=SC2064  # the folder's name is known now
    trap "rm -rf '$tmp'" RETURN
    dpkg -x "$deb" "$tmp"

    files="$(cd "$tmp" && find . -type f | sort)"
    expected="$(sort <<'EOF'
./etc/tabwell/dbxdrivers.ini
./usr/bin/tabwell
./usr/share/applications/tabwell.desktop
./usr/share/doc/tabwell/README.md
./usr/share/doc/tabwell/docs/administering.md
./usr/share/doc/tabwell/docs/developing.md
./usr/share/doc/tabwell/docs/operating.md
./usr/share/doc/tabwell/changelog.gz
./usr/share/doc/tabwell/copyright
./usr/share/icons/hicolor/128x128/apps/tabwell.png
./usr/share/icons/hicolor/scalable/apps/tabwell.svg
./usr/share/man/man1/tabwell.1.gz
EOF
)"
    if [ "$files" != "$expected" ]; then
        echo "package: the files differ from the expected list (< expected, > packaged):" >&2
        diff <(echo "$expected") <(echo "$files") >&2 || true
        bad=1
    fi
    if [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" != /etc/tabwell/dbxdrivers.ini ]; then
        echo "package: /etc/tabwell/dbxdrivers.ini is not its only conffile" >&2
        bad=1
    fi
    grep -q ', stripped' <<<"$(file -b "$tmp/usr/bin/tabwell")" || {
        echo "package: the program is not stripped" >&2
        bad=1
    }
    grep -q '^PNG image data, 128 x 128' <<<"$(file -b "$tmp/usr/share/icons/hicolor/128x128/apps/tabwell.png")" || {
        echo "package: the icon is no 128x128 PNG" >&2
        bad=1
    }

    # The libraries loaded at run time named, and every dependency a Debian
    # package that this machine has installed (install-deps.sh put them all).
    deps="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g')"
    for name in libfbclient2 firebird3.0-server-core qt6-translations-l10n libqt6widgets6 libxlsxwriter4 libxml2 libxxhash0 libc6; do
        grep -qx "$name" <<<"$deps" || {
            echo "package: Depends lacks $name" >&2
            bad=1
        }
    done
    for name in $deps; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)" = installed ] || {
            echo "package: dependency $name is no installed Debian package" >&2
            bad=1
        }
    done

    out="$(desktop-file-validate "$tmp/usr/share/applications/tabwell.desktop" 2>&1)" || bad=1
    [ -z "$out" ] || {
        printf 'package: desktop-file-validate:\n%s\n' "$out" >&2
        bad=1
    }

    warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tmp/usr/share/man/man1/tabwell.1.gz" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || {
        printf 'package: the manual page has warnings:\n%s\n' "$warnings" >&2
        bad=1
    }
    # Captured first: grep -q would stop reading early, and man's broken pipe
    # would fail the pipeline.
    out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$tmp/usr/share/man/man1/tabwell.1.gz" 2>/dev/null)"
    grep -q -- '--version' <<<"$out" || {
        echo "package: the manual page does not render" >&2
        bad=1
    }

    # A fresh installation: no connections file, the packaged drivers file.
    version="$(dpkg-deb -f "$deb" Version)"
    out="$(TABWELL_CONNECTION_FILE="$tmp/none.ini" TABWELL_DRIVER_FILE="$tmp/etc/tabwell/dbxdrivers.ini" \
        "$tmp/usr/bin/tabwell" --version)" || bad=1
    if ! grep -qx "tabwell $version" <<<"$out" || ! grep -q '^Firebird client [0-9]' <<<"$out"; then
        printf 'package: tabwell --version printed:\n%s\n' "$out" >&2
        bad=1
    fi
    [ "$bad" -eq 0 ] || return 1
    printf 'package: %s: %d files; Depends: %s\n%s\n' "$(basename "$deb")" "$(wc -l <<<"$files")" \
        "$(dpkg-deb -f "$deb" Depends)" "$out" >&2
}

stage_unit() {
    run_ctest "$build_dir"
}

# Every test again, none skipped. The build's programs carry the runtime
# options they need (cmake/SanitizerDefaults.cpp); undefined
# behaviour ends the test that meets it.
stage_sanitize() {
    configure_and_build "$sanitize_dir" -DTABWELL_SANITIZE=ON
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" run_ctest "$sanitize_dir"
}

for stage in "${stages[@]}"; do
    printf '\n=== test.sh: %s ===\n' "$stage" >&2
    start=$SECONDS
    "stage_$stage"
    printf '=== test.sh: %s passed (%ss) ===\n' "$stage" "$((SECONDS - start))" >&2
done
printf '\n=== test.sh: all stages passed: %s ===\n' "${stages[*]}" >&2
