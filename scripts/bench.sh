#!/usr/bin/env bash
# Builds the benchmarks and runs each one, then prints the ratios they report.
#
# Usage: scripts/bench.sh [NAME[=ARGS]]...
#   no NAME       every benchmark of bench/CMakeLists.txt, with its defaults
#   NAME          only that benchmark (open_bench, xls_bench, ...)
#   NAME=ARGS     that benchmark with these arguments, for example
#                 scripts/bench.sh "open_bench=100000 3"
#
# Environment:
#   TABWELL_BUILD_DIR   build folder (default: build/ in the repository)
#   TABWELL_BENCH_DATA  where benchmarks keep the databases they build once
#                       (default: benchdata/ in the build folder)
#
# A benchmark is any add_executable() in bench/CMakeLists.txt; it prints its
# figures on stdout, each ratio on a line containing "ratio". The full output
# of each run is kept in <build>/bench/<name>.log. The machine may be busy:
# read the medians and ratios, which each benchmark measures side by side,
# rather than single times.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_BUILD_DIR:-$root/build}"

case "${1:-}" in
    -h | --help)
        sed -n '2,19s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
        exit 0
        ;;
esac

# Every benchmark the bench folder defines, in the order it defines them.
mapfile -t known < <(sed -n 's/^[[:space:]]*add_executable([[:space:]]*\([A-Za-z0-9_]*\).*/\1/p' \
    "$root/bench/CMakeLists.txt")
if ((${#known[@]} == 0)); then
    echo "bench.sh: no benchmark in bench/CMakeLists.txt" >&2
    exit 1
fi

declare -A args=()
selected=()
if (($# == 0)); then
    selected=("${known[@]}")
else
    for item in "$@"; do
        name="${item%%=*}"
        if [[ " ${known[*]} " != *" $name "* ]]; then
            echo "bench.sh: unknown benchmark '$name' (known: ${known[*]})" >&2
            exit 2
        fi
        selected+=("$name")
        [[ "$item" == *=* ]] && args[$name]="${item#*=}"
    done
fi

"$root/scripts/install-deps.sh"
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" -j"$(nproc)" --target "${selected[@]}"

failed=()
declare -A logs=()
for name in "${selected[@]}"; do
    exe="$build_dir/bench/$name"
    if [[ ! -x "$exe" ]]; then
        echo "bench.sh: $exe was not built" >&2
        failed+=("$name")
        continue
    fi
    log="$build_dir/bench/$name.log"
    logs[$name]="$log"
    printf '\n=== bench.sh: %s %s ===\n' "$name" "${args[$name]:-}"
    # Word splitting of the arguments is intended: "100000 3" is two.
    # shellcheck disable=SC2086
    if ! "$exe" ${args[$name]:-} 2>&1 | tee "$log"; then
        failed+=("$name")
    fi
done

printf '\n=== bench.sh: ratios ===\n'
for name in "${selected[@]}"; do
    [[ -n "${logs[$name]:-}" && -f "${logs[$name]}" ]] || continue
    grep -i 'ratio' "${logs[$name]}" | sed "s/^[[:space:]]*/$name: /" || echo "$name: (no ratio printed)"
done

if ((${#failed[@]} > 0)); then
    echo "bench.sh: failed: ${failed[*]}" >&2
    exit 1
fi
