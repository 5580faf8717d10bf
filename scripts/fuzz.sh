#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang-16, ASan + UBSan, the
# launcher's own libraries) and runs each on its seed corpus, several at a
# time. Any crash, sanitizer report or broken oracle fails the run; the input
# that did it is kept in build/fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS] [JOBS] [TARGET...]
#
# SECONDS per target (default 20), JOBS targets at once (default 4), all
# targets when none is named. FUZZ_RUNS=N also ends a target after N inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
jobs=${2:-4}
shift $(( $# < 2 ? $# : 2 ))
build=$root/build/fuzz

# A build directory configured from fuzz/ alone, as the targets once were,
# cannot be reconfigured from the top: its cache goes, its findings stay.
if [ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/fuzz$' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs")

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Scratch files of the archive targets go to memory where there is some:
# they install thousands of archives and make each durable.
scratch=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
scratch=$(mktemp -d "$scratch/kestrune-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings" "$build/logs"

run_one() {
  local name=$1
  local dict=()
  case $name in
    json|pointer|manifest|health|window|release_manifest|bridge_request) dict=(-dict="$root/fuzz/dict/json.dict") ;;
    tar|zip|version|signature) dict=(-dict="$root/fuzz/dict/$name.dict") ;;
  esac
  local work=$scratch/$name
  mkdir -p "$work/corpus" "$work/tmp"
  local runs=()
  [ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
  # libFuzzer ends a slow input itself; the outer bound catches a target
  # that stops answering altogether, so a hang fails the run instead of
  # holding it.
  if (cd "$work" && TMPDIR=$work/tmp timeout --kill-after=10 $((seconds + 120)) "$build/fuzz/${name}_fuzz" "${dict[@]}" "${runs[@]}" \
        -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/findings/${name}-" "$work/corpus" "$root/fuzz/corpus/$name" \
        >"$build/logs/$name.log" 2>&1); then
    echo "$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$') runs, ok"
  else
    echo "$name: FAILED (build/fuzz/logs/$name.log)"
    tail -n 40 "$build/logs/$name.log"
    return 1
  fi
}
export -f run_one
export root build seconds scratch
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
