#!/usr/bin/env bash
# Runs every fuzz target of a built tree: first the saved regressions (each must pass), then the
# fuzzer itself for a fixed time on a scratch copy of the seed corpus, a few targets at a time.
# The seed corpus is only read; what the fuzzer learns stays in BUILD_DIR/fuzz-run.
# Usage: fuzz/run.sh BUILD_DIR SECONDS PARALLEL [TARGET...]
set -uo pipefail

build_dir=$1
seconds=$2
parallel=$3
shift 3
source_dir=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$source_dir"/*_fuzz.cpp; do
    targets+=("$(basename "$source" _fuzz.cpp)")
  done
fi

scratch="$build_dir/fuzz-run"
mkdir -p "$scratch"
for target in "${targets[@]}"; do
  if [ ! -x "$build_dir/fuzz/fuzz_$target" ]; then
    echo "fuzz: $build_dir/fuzz/fuzz_$target is not built" >&2
    exit 2
  fi
done

declare -A failed=()

# Inputs that once broke a target are replayed as plain test cases.
for target in "${targets[@]}"; do
  regressions="$source_dir/regressions/$target"
  [ -d "$regressions" ] || continue
  inputs=("$regressions"/*)
  [ -e "${inputs[0]}" ] || continue
  log="$scratch/$target.regressions.log"
  if ! "$build_dir/fuzz/fuzz_$target" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz $target: a saved regression fails (see $log)"
    failed[$target]=1
  fi
done

fuzz_one() {
  local target=$1
  local corpus="$scratch/corpus/$target"
  local artifacts="$scratch/artifacts/$target"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp "$source_dir/corpus/$target"/* "$corpus"/
  # The readers' limits are 4096-byte heads: inputs must be able to go past them.
  local extra=()
  case $target in
    request_head | response_reader) extra=(-max_len=8200) ;;
  esac
  exec "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -dict="$source_dir/http.dict" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" \
    >"$scratch/$target.log" 2>&1
}

report() {
  local target=$1 status=$2
  local log="$scratch/$target.log"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} runs in ${seconds}s, nothing found"
  else
    failed[$target]=1
    echo "fuzz $target: FAILED after ${runs:-?} runs; input kept in $scratch/artifacts/$target/"
    grep -m1 -E "property failed|ERROR: (AddressSanitizer|libFuzzer)|runtime error" "$log" \
      | sed 's/^/    /'
  fi
}

declare -A running=()  # pid -> target
# An interrupted run takes its fuzzers with it.
stop_running() {
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null; done
}
trap 'stop_running; exit 130' INT TERM
for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$parallel" ]; do
    wait -n -p done_pid
    status=$?
    report "${running[$done_pid]}" "$status"
    unset "running[$done_pid]"
  done
  fuzz_one "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do
  wait -n -p done_pid
  status=$?
  report "${running[$done_pid]}" "$status"
  unset "running[$done_pid]"
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
