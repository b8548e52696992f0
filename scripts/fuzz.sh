#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan + UBSan (clang, build folder
# build-fuzz/) and runs each for SECONDS (default 60).
#
#   scripts/fuzz.sh [SECONDS] [--merge] [TARGET ...]
#
# Inputs the fuzzer finds interesting go to a scratch folder
# (build-fuzz/fuzz/found/TARGET/); with --merge the ones that add coverage are
# merged into the committed corpus (fuzz/corpus/TARGET/). A crashing input is
# kept in build-fuzz/fuzz/crashes/ and named in the output; the script then
# fails. The table at the end gives each target's run time, executions per
# second, coverage (edges) and features.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=60
merge=0
only=()
for arg in "$@"; do
  case "$arg" in
    --merge) merge=1 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) seconds=$arg ;;
    *) only+=("$arg") ;;
  esac
done

build=${PAVOLI_FUZZ_BUILD_DIR:-$root/build-fuzz}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DPAVOLI_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
nice -n 5 cmake --build "$build" --target fuzzers -j"${PAVOLI_FUZZ_JOBS:-2}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  name=$(basename "$exe"); name=${name#fuzz_}
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  targets+=("$name")
done

mkdir -p "$build/fuzz/crashes" "$build/fuzz/logs"
status=0
rows=()
for name in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$name
  found=$build/fuzz/found/$name
  log=$build/fuzz/logs/$name.log
  mkdir -p "$corpus" "$found"
  dict=()
  [ -f "$root/fuzz/dict/$name.dict" ] && dict=(-dict="$root/fuzz/dict/$name.dict")
  echo "== fuzz_$name: ${seconds} s"
  start=$(date +%s)
  if ! nice -n 5 "$build/fuzz/fuzz_$name" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/fuzz/crashes/$name-" "$found" "$corpus" >"$log" 2>&1; then
    status=1
    echo "   FAILED; the end of $log:"
    tail -n 40 "$log" | sed 's/^/   /'
  fi
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  rows+=("$(printf '%-16s %6s %10s %8s %7s %7s' "$name" "${took}s" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}")")
  if [ "$merge" = 1 ]; then
    "$build/fuzz/fuzz_$name" -merge=1 -timeout=20 "$corpus" "$found" >>"$log" 2>&1 || status=1
  fi
done

printf '\n%-16s %6s %10s %8s %7s %7s\n' target time execs exec/s edges features
printf '%s\n' "${rows[@]}"
ls "$build"/fuzz/crashes/* >/dev/null 2>&1 && { echo "crashing inputs:"; ls -l "$build"/fuzz/crashes/; }
exit $status
