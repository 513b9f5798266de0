#!/usr/bin/env bash
# The verdict on one libFuzzer run of tests/fuzz/run.sh, from what the run left behind. Tested by
# tests/fuzz/verdict_test.sh (ctest fuzz_verdict).
#
#   tests/fuzz/verdict.sh STATUS LOG FINDINGS STAMP [IGNORED-KIND...]
#
# STATUS is libFuzzer's exit status and LOG its output; FINDINGS is the directory it writes its
# artefacts to (<kind>-<sha1 of the input>), STAMP a file made just before the run: the artefacts
# newer than it are this run's. IGNORED-KIND names the stops the run was told to ignore (timeout,
# oom). Prints the verdict on one line; exits 0 for a sound run, 1 for a failed one.
#
# A run fails for each artefact of this run (crash-, leak-, and timeout- or oom- unless ignored;
# a sanitizer report writes crash-), for a sanitizer report in LOG, and for a non-zero STATUS
# that the artefacts do not explain. The status alone cannot decide: in fork mode libFuzzer
# exits with the status of its last job, ignored or not, so a run whose last job ended in an
# ignored timeout exits 70 (an ignored out-of-memory stop: 71) though it found nothing.
set -uo pipefail

[ $# -ge 4 ] || { echo "usage: $0 STATUS LOG FINDINGS STAMP [IGNORED-KIND...]" >&2; exit 2; }
status=$1 log=$2 findings=$3 stamp=$4
shift 4
# slow-unit-: an input that ended, slowly; a note, never a stop.
ignored=" $* slow-unit "

# libFuzzer's exit status for each kind of stop it may be told to ignore.
declare -A kind_status=([timeout]=70 [oom]=71)

declare -A counts=()
failures=()
while IFS= read -r -d '' path; do
  name=${path##*/}
  kind=${name%%-*}
  [ "$name" = "${name#slow-unit-}" ] || kind=slow-unit
  counts[$kind]=$(( ${counts[$kind]:-0} + 1 ))
  case "$ignored" in *" $kind "*) ;; *) failures+=("$name") ;; esac
done < <(find "$findings" -maxdepth 1 -type f -newer "$stamp" -print0 | sort -z)

if grep -Eq 'ERROR: [A-Za-z]*Sanitizer|runtime error:' "$log"; then
  failures+=("a sanitizer report in $log")
fi

if [ "$status" -ne 0 ] && [ ${#failures[@]} -eq 0 ]; then
  # libFuzzer's last line when its loop ended, "INFO: exiting: <status> time: <seconds>s".
  exiting=$(grep -Eo '^INFO: exiting: -?[0-9]+' "$log" | tail -1)
  explained=
  for kind in "${!kind_status[@]}"; do
    if [ "$status" -eq "${kind_status[$kind]}" ] && [ "${exiting##* }" = "$status" ] &&
       [ "${counts[$kind]:-0}" -gt 0 ]; then
      case "$ignored" in *" $kind "*) explained=$kind ;; esac
    fi
  done
  [ -n "$explained" ] || failures+=("exit status $status with no finding of this run to explain it")
fi

notes=()
for kind in timeout oom slow-unit; do
  [ "${counts[$kind]:-0}" -eq 0 ] || notes+=("${counts[$kind]} $kind")
done
note=
[ ${#notes[@]} -eq 0 ] || note=" (ignored: $(printf '%s, ' "${notes[@]}" | sed 's/, $//'))"
if [ ${#failures[@]} -gt 0 ]; then
  echo "FAILED: ${failures[*]}"
  exit 1
fi
echo "ok$note"
