#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz build (build/fuzz, `make fuzz-build`) side by side for
# a while each, starting from their saved findings (tests/fuzz/regress/<target>/) and the
# corpus kept in build/fuzz/corpus/<target>/ by earlier runs. Exits non-zero when a target
# found a crash, a sanitizer report or a leak; its input is then in build/fuzz/findings/<target>/
# (minimise it with `build/fuzz/tests/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 FILE`,
# mend the fault and keep the input under tests/fuzz/regress/<target>/). tests/fuzz/verdict.sh
# judges each run from its findings and log, not from libFuzzer's exit status alone.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]      (default: 60 seconds; reader edn eval)
#   FUZZ_WORKERS=N  processes per target (default 1)
#
# The evaluation target runs under process limits (memory and time per input, see
# tests/fuzz/eval_bounds.h): a program may legitimately loop forever or allocate without end,
# so its timeouts and out-of-memory stops are counted but not failures. An input that takes
# seconds under the sanitizers does not belong in tests/fuzz/regress/, which every run replays.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader edn eval)
workers=${FUZZ_WORKERS:-1}
bin=build/fuzz/tests/fuzz

# The sanitizers make stack frames several times larger than in a release build, while the
# recursion limits of the machine are sized for release frames.
ulimit -s $((64 * 1024)) 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local t=$1
  local corpus=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  # Fork mode: libFuzzer ignores timeouts and out-of-memory stops only there.
  local flags=(-fork="$workers" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048
               -max_len=4096 -close_fd_mask=1 -artifact_prefix="$findings/")
  local ignored=()
  if [ "$t" = eval ]; then
    flags+=(-timeout=10)
    ignored=(timeout oom)
  else
    flags+=(-timeout=5)
  fi
  local kind
  for kind in "${ignored[@]}"; do flags+=(-ignore_"$kind"s=1); done
  touch "build/fuzz/$t.stamp"
  "$bin/fuzz_$t" "${flags[@]}" "$corpus" "tests/fuzz/regress/$t" > "build/fuzz/$t.log" 2>&1
  tests/fuzz/verdict.sh $? "build/fuzz/$t.log" "$findings" "build/fuzz/$t.stamp" "${ignored[@]}" \
    > "build/fuzz/$t.verdict"
}

pids=()
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "fuzz: no $bin/fuzz_$t (make fuzz-build)"; exit 2; }
  run_target "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    result=$(cat "build/fuzz/$t.verdict")
  else
    result="$(cat "build/fuzz/$t.verdict" 2>/dev/null) (build/fuzz/$t.log, build/fuzz/findings/$t/)"
    status=1
  fi
  runs=$(grep -Eo '^#[0-9]+' "build/fuzz/$t.log" | tail -1 | tr -d '#')
  echo "fuzz $t: ${runs:-0} executions in ${seconds}s: $result"
done
exit $status
