#!/usr/bin/env bash
# Installs what is missing, checks the source layout against .clang-format,
# starts the Firebird server, builds Tabwell with its tests and runs the
# whole suite, then builds the suite again with
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-sanitize/) and
# runs it there too. Exits non-zero at the first stage that fails.
#
# Usage: scripts/test.sh [--no-sanitize]
#   --no-sanitize  skip the sanitizer build and its run (--sanitize, which
#                  asked for them before they ran by default, is accepted)
#
# Environment:
#   TABWELL_BUILD_DIR  build folder (default: build/ in the repository)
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
            sed -n '2,16s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        *)
            echo "usage: scripts/test.sh [--no-sanitize]" >&2
            exit 2
            ;;
    esac
done
stages=(deps format server build unit)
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
