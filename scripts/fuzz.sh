#!/usr/bin/env bash
# Fuzzing, outside the test command: builds the libFuzzer programs of
# tests/fuzz with clang (address and undefined-behaviour sanitisers) in
# build-fuzz/ and runs each over its corpus for a set time, then prints per
# target the executions, the coverage (cov/ft of libFuzzer's last status
# line) and the findings.
#
#   scripts/fuzz.sh [target...]        every target when none is named
#
#   TAVOK_FUZZ_SECONDS   time per target (default 600)
#   TAVOK_FUZZ_PARALLEL  targets run at once, one core each (default 2)
#   TAVOK_JOBS           build jobs (default 2)
#   TAVOK_FUZZ_KEEP=1    merge what a run found that reaches new code into
#                        the committed corpus (tests/fuzz/corpus/<target>/)
#   TAVOK_FUZZ_BUILD_DIR build directory (default build-fuzz/)
#
# A finding is saved as build-fuzz/findings/<target>/crash-* (or leak-,
# timeout-, oom-); copy it into tests/fuzz/corpus/<target>/ once mended, so
# the test command replays it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_targets=(json_binding jwt text_template markdown node_hub_message forward_agent_message list_query
  address_policy link_path)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
seconds=${TAVOK_FUZZ_SECONDS:-600}
parallel=${TAVOK_FUZZ_PARALLEL:-2}
jobs=${TAVOK_JOBS:-2}
build_dir=${TAVOK_FUZZ_BUILD_DIR:-"$root/build-fuzz"}

"$root/scripts/install-deps.sh"
# clang 14, its runtime (libFuzzer and the sanitisers) and its linker only
# for this script: the test command builds with GCC.
missing=()
for p in clang-14 libclang-rt-14-dev lld-14; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  ${SUDO:+$SUDO -E} apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build_dir" -G Ninja -DTAVOK_BUILD_FUZZ=ON -DTAVOK_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS="detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

run_one() {
  local t=$1
  local bin="$build_dir/tests/fuzz/${t}_fuzzer"
  local work="$build_dir/corpus/$t" findings="$build_dir/findings/$t" log="$build_dir/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local extra=()
  [ -f "$root/tests/fuzz/$t.dict" ] && extra+=("-dict=$root/tests/fuzz/$t.dict")
  # New inputs go to the work corpus; the committed one is read only.
  "$bin" "$work" "$root/tests/fuzz/corpus/$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" >"$log" 2>&1 || true
  if [ "${TAVOK_FUZZ_KEEP:-0}" = 1 ]; then
    # Only inputs that reach code the kept ones do not (edges, not hit
    # counts), so that the committed corpus stays small.
    "$bin" -merge=1 -use_counters=0 "$root/tests/fuzz/corpus/$t" "$work" >"$log.merge" 2>&1 || true
  fi
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

printf '%-22s %12s %8s %8s %s\n' target executions cov ft findings
status=0
for t in "${targets[@]}"; do
  log="$build_dir/logs/$t.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  found=$(find "$build_dir/findings/$t" -type f | wc -l)
  [ "$found" -eq 0 ] || status=1
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" && status=1
  printf '%-22s %12s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
done
exit $status
