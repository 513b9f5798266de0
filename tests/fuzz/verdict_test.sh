#!/usr/bin/env bash
# Checks the verdict of tests/fuzz/verdict.sh on the remains of a fuzz run of each kind (a crash,
# a leak, a timeout, an out-of-memory stop, ...), built by hand as libFuzzer leaves them in fork
# mode: its exit status, the end of its log, the artefacts. Run by ctest (fuzz_verdict).
set -uo pipefail

verdict="$(dirname "$0")/verdict.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# name | exit status | libFuzzer's last log line | artefacts of this run | of an earlier run |
# ignored kinds | expected verdict (first word)
cases=(
  "clean run|0|INFO: exiting: 0 time: 61s|||timeout oom|ok"
  "crash|1|INFO: exiting: 1 time: 12s|crash-1||timeout oom|FAILED"
  "sanitizer report|1|==7==ERROR: AddressSanitizer: heap-buffer-overflow|||timeout oom|FAILED"
  "leak|77|INFO: exiting: 77 time: 3s|leak-1 crash-2||timeout oom|FAILED"
  "ignored timeout in the last job|70|INFO: exiting: 70 time: 61s|timeout-1||timeout oom|ok"
  "ignored timeout in an earlier job|0|INFO: exiting: 0 time: 61s|timeout-1 timeout-2||timeout oom|ok"
  "ignored out-of-memory stop in the last job|71|INFO: exiting: 71 time: 62s|oom-1||timeout oom|ok"
  "slow input that ended|0|INFO: exiting: 0 time: 61s|slow-unit-1||timeout oom|ok"
  "timeout not ignored|70|INFO: exiting: 70 time: 9s|timeout-1|||FAILED"
  "out-of-memory stop not ignored|71|INFO: exiting: 71 time: 9s|oom-1||timeout|FAILED"
  "crash beside an ignored timeout|1|INFO: exiting: 1 time: 30s|timeout-1 crash-2||timeout oom|FAILED"
  "crash of an earlier run|0|INFO: exiting: 0 time: 61s||crash-1|timeout oom|ok"
  "timeout status, timeout of an earlier run only|70|INFO: exiting: 70 time: 61s||timeout-1|timeout oom|FAILED"
  "killed before the end|137|#2130 pulse|timeout-1||timeout oom|FAILED"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name status last new old ignored expected <<< "$c"
  rm -rf "$dir"/*
  mkdir -p "$dir/findings"
  for a in $old; do touch -d '-1 hour' "$dir/findings/$a"; done
  touch -d '-1 minute' "$dir/stamp"
  for a in $new; do touch "$dir/findings/$a"; done
  printf 'INFO: -fork=1: fuzzing in separate process(s)\n%s\n' "$last" > "$dir/log"
  # shellcheck disable=SC2086  # the ignored kinds are separate words
  out=$("$verdict" "$status" "$dir/log" "$dir/findings" "$dir/stamp" $ignored)
  rc=$?
  want_rc=0
  [ "$expected" = ok ] || want_rc=1
  if [ "${out%%[ :]*}" != "$expected" ] || [ $rc -ne $want_rc ]; then
    echo "FAIL $name: got '$out' (exit $rc), expected $expected"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "verdict: ${#cases[@]} cases, all as expected"
exit $failed
