#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/) and runs each one for a set
# time with its seed corpus and dictionary. Prints executions and findings
# per target; exits 1 when any target found something.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  time per target (default 600)
#   TARGET   targets to run (default: every fuzz/*.cpp that defines
#            LLVMFuzzerTestOneInput), one after the other
#
# Environment:
#   TABWELL_FUZZ_BUILD_DIR  build folder (default: build-fuzz/ in the repository)
#   FUZZ_FLAGS              more libFuzzer flags, e.g. "-max_len=65536"
#
# New corpus entries go to <build folder>/corpus/<target>/, a scratch folder
# kept between runs (it is not the seed corpus). Crashes, leaks, timeouts and
# out-of-memory inputs go to fuzz/out/<target>-<kind>-<hash>: move each one
# into fuzz/corpus/<target>/ once the fault is mended, so CTest replays it.
# Runs of different targets may share the build folder at the same time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
out_dir="$root/fuzz/out"

seconds=600
targets=()
for arg in "$@"; do
    case "$arg" in
        -h | --help)
            sed -n '2,20s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        *[!0-9]*) targets+=("$arg") ;;
        *) seconds="$arg" ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$root"/fuzz/*.cpp; do
        grep -q LLVMFuzzerTestOneInput "$f" && targets+=("$(basename "$f" .cpp)")
    done
fi
for t in "${targets[@]}"; do
    if [ ! -f "$root/fuzz/$t.cpp" ]; then
        echo "fuzz.sh: no target $t (fuzz/$t.cpp)" >&2
        exit 2
    fi
done

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (package clang)" >&2; exit 2; }
# libFuzzer and the sanitizer runtimes are only a recommendation of clang.
if [ ! -f "$(clang++ --print-runtime-dir)/libclang_rt.fuzzer-x86_64.a" ]; then
    echo "fuzz.sh: libFuzzer is missing (package libclang-rt-14-dev)" >&2
    exit 2
fi
# Without it the reports' stacks are addresses only.
command -v llvm-symbolizer >/dev/null || echo "fuzz.sh: no llvm-symbolizer (package llvm-14): stacks unsymbolized" >&2

# One build at a time when several runs start together.
mkdir -p "$build_dir" "$out_dir"
(
    flock 9
    cmake -S "$root" -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABWELL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"
) 9>"$build_dir/.fuzz-build.lock"

# Leaks count as findings; a slow input (10 s for one input) is a hang.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

summary=()
found_any=0
for t in "${targets[@]}"; do
    scratch="$build_dir/corpus/$t"
    mkdir -p "$scratch"
    seeds="$root/fuzz/corpus/$t"
    dict=()
    [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
    log="$build_dir/$t.log"
    before=$(find "$out_dir" -maxdepth 1 -name "$t-*" | wc -l)
    scratch_before=$(find "$scratch" -type f | wc -l)

    printf '\n=== fuzz.sh: %s for %ss (log %s) ===\n' "$t" "$seconds" "$log" >&2
    start=$SECONDS
    # -fork=1 with the ignore flags keeps fuzzing after a finding, so one run
    # reports every fault it meets, each saved under its own name.
    # shellcheck disable=SC2086
    "$build_dir/fuzz/$t" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out_dir/$t-" "${dict[@]}" ${FUZZ_FLAGS:-} \
        "$scratch" "$seeds" >"$log" 2>&1 || true
    took=$((SECONDS - start))

    # Fork mode's status lines: "#<executions>: cov: .. oom/timeout/crash: a/b/c ..."
    status=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$status")
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")
    faults=$(sed -nE 's#.*oom/timeout/crash: ([0-9]+/[0-9]+/[0-9]+).*#\1#p' <<<"$status")
    after=$(find "$out_dir" -maxdepth 1 -name "$t-*" | wc -l)
    findings=$((after - before))
    added=$(($(find "$scratch" -type f | wc -l) - scratch_before))
    [ "$findings" -gt 0 ] && found_any=1
    if [ -z "$status" ]; then
        echo "fuzz.sh: $t did not fuzz; the end of its log:" >&2
        tail -n 30 "$log" >&2
        found_any=1
    fi
    summary+=("$(printf '%-22s %6ss %12s execs  cov %-6s oom/timeout/crash %-8s new inputs %-5s findings %s' \
        "$t" "$took" "${execs:-?}" "${cov:-?}" "${faults:-?}" "$added" "$findings")")
done

printf '\n=== fuzz.sh: summary ===\n'
printf '%s\n' "${summary[@]}"
if [ "$found_any" -ne 0 ]; then
    printf 'findings are in %s\n' "$out_dir"
    exit 1
fi
