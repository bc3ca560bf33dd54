#!/usr/bin/env bash
# Installs what is missing, starts the Firebird server, builds Tabwell with
# its tests and runs the whole suite. Exits non-zero at the first stage that
# fails.
#
# Usage: scripts/test.sh [--sanitize]
#   --sanitize  also build the suite with AddressSanitizer and
#               UndefinedBehaviorSanitizer (in build-sanitize/) and run it
#               (ASAN_OPTIONS and UBSAN_OPTIONS are passed through)
#
# Environment:
#   TABWELL_BUILD_DIR  build folder (default: build/ in the repository)
#   CTEST_PARALLEL     tests run at once (default 2)
#
# Each stage is a function named stage_<name>; add one and list it in
# "stages" below.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_BUILD_DIR:-$root/build}"
sanitize_dir="$build_dir-sanitize"
jobs="$(nproc)"
ctest_parallel="${CTEST_PARALLEL:-2}"

# Widgets tests never need a screen.
export QT_QPA_PLATFORM=offscreen

stages=(deps server build unit)
for arg in "$@"; do
    case "$arg" in
        --sanitize) stages+=(sanitize) ;;
        -h | --help)
            # the header comment, up to the environment list
            sed -n '2,13s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        *)
            echo "usage: scripts/test.sh [--sanitize]" >&2
            exit 2
            ;;
    esac
done

stage_deps() {
    "$root/scripts/install-deps.sh"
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
