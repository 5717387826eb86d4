#!/usr/bin/env bash
# Converts one long list on a Slurm cluster: the list is cut into TASKS contiguous chunks, one
# array job runs one vandrel per chunk with the same window, and a report job that runs after
# every task, whatever their outcome, writes LIST.report beside the list.
#   vandrel-slurm [-n TASKS] [--wait] LIST LOW HIGH [INVERT]     (installed; in the source tree
#   scripts/convert-slurm.sh)
# TASKS defaults to one per 100 names (at most 1000) and is never more than the names. The
# chunk lists and each task's progress lines, messages and exit status stay in the work folder
# LIST.slurm.XXXXXX. Without --wait the job ids are printed and the script returns at once;
# with --wait it waits for the report, prints it and exits 0 when every task exited 0, else 1.
# Status 2: bad arguments, an unreadable LIST, no sbatch or no vandrel; nothing is submitted.
# An empty list submits nothing and reports zero names.
# The jobs run in the current folder, as a plain vandrel run would (names are relative to it),
# and take every other sbatch option (partition, time, account...) from sbatch's environment
# variables (SBATCH_PARTITION, SBATCH_TIMELIMIT, SBATCH_ACCOUNT...). VANDREL names the program
# (default: vandrel on the PATH), resolved to an absolute path here. Each task exports
# VANDREL_THREADS as SLURM_CPUS_PER_TASK, or 1.
# The jobs run this script again in two modes of its own:
#   --run-task WORK VANDREL LOW HIGH [INVERT]   one array task (chunk SLURM_ARRAY_TASK_ID)
#   --report WORK LIST [ARRAYJOB]               the report; also by hand, to write it again
set -euo pipefail

me=$(basename "$0")
usage="usage: $me [-n TASKS] [--wait] LIST LOW HIGH [INVERT]"
fail() {
  echo "$me: $*" >&2
  exit 2
}

# One array task: vandrel over its chunk, its output streams and exit status kept in WORK.
run_task() {
  local work=$1 vandrel=$2 i=${SLURM_ARRAY_TASK_ID:?not an array task} status=0
  shift 2
  # The cores Slurm gave the task decode its large images; vandrel takes 1 to 64.
  local threads=${SLURM_CPUS_PER_TASK:-1}
  [[ $threads =~ ^[0-9]+$ && $threads -ge 1 ]] || threads=1
  [ "$threads" -le 64 ] || threads=64
  export VANDREL_THREADS=$threads
  "$vandrel" "$work/chunk.$i" "$@" > "$work/task.$i.out" 2> "$work/task.$i.err" || status=$?
  echo "$status" > "$work/task.$i.status.part"
  mv -f "$work/task.$i.status.part" "$work/task.$i.status"
  exit "$status"
}

# Sorts the names of one chunk (CHUNK) by their fate, from the progress lines (OUT) and the
# name in the fault line (FAULT). The progress lines match the names in order; the first name
# after the last converted one that is the fault's name is where the run stopped, and the
# names after it were not processed. Without a stop, the names left failed when the task
# recorded its status (outputs that could not be written) and were not processed when it did
# not (cancelled, timed out). Prints "failed NAME" and "skipped NAME" lines, the stopping name
# aside, then "CONVERTED FAILED SKIPPED STOPPED".
sort_names='
BEGIN {
  while ((getline line < ENVIRON["CHUNK"]) > 0) names[++n] = line
  while ((getline line < ENVIRON["OUT"]) > 0) if (line ~ / -> o-[^ ]+ $/) done[++m] = line
  j = 1
  for (i = 1; i <= n; i++)
    if (j <= m && done[j] == names[i] " -> o-" names[i] " ") { converted[i] = 1; j++; last = i }
  for (i = last + 1; i <= n && ENVIRON["FAULT"] != ""; i++)
    if (names[i] == ENVIRON["FAULT"]) { stop = i; break }
  for (i = 1; i <= n; i++) {
    if (converted[i]) c++
    else if (stop ? i > stop : !ENVIRON["RECORDED"] && i > last) {
      print "skipped " names[i]; s++
    }
    else { if (i != stop) print "failed " names[i]; f++ }
  }
  print c + 0, f + 0, s + 0, (stop > 0)
}'

# One task's lines of the report. $1: the work folder, $2: the task, $3: its first name's place
# in the list, $4: "TASK STATE" lines from squeue. Ends with "NAMES CONVERTED FAILED SKIPPED".
task_report() {
  local work=$1 i=$2 first=$3 chunk=$1/chunk.$2 err=$1/task.$2.err status="" fault="" name=""
  local names sorted counts converted failed skipped stopped state others
  names=$(wc -l < "$chunk")
  [ ! -f "$work/task.$i.status" ] || status=$(< "$work/task.$i.status")
  if [ -s "$err" ]; then
    fault=$(tail -n 1 "$err")
    name=${fault%% : *}
    [[ $fault == "$name : "* && $name != *[[:space:]]* ]] || fault="" name=""
  fi
  sorted=$(CHUNK=$chunk OUT=$work/task.$i.out FAULT=$name RECORDED=${status:+1} LC_ALL=C \
    awk "$sort_names" < /dev/null)
  counts=${sorted##*$'\n'}
  read -r converted failed skipped stopped <<< "$counts"
  if [ -n "$status" ]; then
    state="exit $status"
  else
    state=$(awk -v i="$i" '$1 == i { print $2 }' <<< "$4")
    state="no exit status (${state:-the task did not finish})"
  fi
  echo "task $i (names $first-$((first + names - 1))): $state, converted $converted," \
    "failed $failed, not processed $skipped"
  [ "$stopped" = 0 ] || echo "  fault: $fault"
  if [ -s "$err" ]; then
    others=$(($(wc -l < "$err") - stopped))
    [ "$others" -le 0 ] || head -n "$((others < 10 ? others : 10))" "$err" | sed 's/^/  message: /'
    [ "$others" -le 10 ] || echo "  ... $((others - 10)) more messages in $err"
  fi
  [ "$sorted" = "$counts" ] ||
    sed -n '$!{s/^failed /  failed: /;s/^skipped /  not processed: /;p}' <<< "$sorted"
  echo "$names $converted $failed $skipped"
}

# Writes LIST.report from the work folder and prints it; returns 0 when every task exited 0.
report() {
  local work=$1 list=$2 job=${3:-} tasks=0 states="" bad=0 i lines
  local names=0 converted=0 failed=0 skipped=0 n c f s
  while [ -e "$work/chunk.$tasks" ]; do tasks=$((tasks + 1)); done
  if [ -n "$job" ] && command -v squeue > /dev/null; then
    states=$(squeue -h -t all -r -j "$job" -o '%K %T' 2> /dev/null) || states=""
  fi
  {
    echo "$list: $tasks task$([ "$tasks" -eq 1 ] || echo s)${job:+ of array job $job}"
    for ((i = 0; i < tasks; i++)); do
      lines=$(task_report "$work" "$i" "$((names + 1))" "$states")
      sed '$d' <<< "$lines"
      read -r n c f s <<< "${lines##*$'\n'}"
      names=$((names + n)) converted=$((converted + c))
      failed=$((failed + f)) skipped=$((skipped + s))
      [ "$(cat "$work/task.$i.status" 2> /dev/null)" = 0 ] || bad=$((bad + 1))
    done
    echo "names $names: converted $converted, failed $failed, not processed $skipped"
    if [ "$bad" -eq 0 ]; then
      echo "every task exited 0"
    else
      echo "$bad of $tasks tasks did not exit 0"
    fi
  } > "$list.report.part"
  mv -f "$list.report.part" "$list.report"
  cat "$list.report"
  [ "$bad" -eq 0 ]
}

# sbatch's --output for the file $2 (a pattern) in the folder $1. Slurm expands % patterns, so
# the folder's % are doubled; it expands nothing in a path that holds a backslash, and drops
# the backslashes, so such a log goes nowhere (the tasks keep their own outputs anyway).
slurm_log() {
  case $1 in
    *\\*) echo /dev/null ;;
    *) echo "${1//%/%%}/$2" ;;
  esac
}

case ${1:-} in
  --run-task) shift && run_task "$@" ;;
  --report)
    shift
    [ $# -ge 2 ] || fail "usage: $me --report WORK LIST [ARRAYJOB]"
    status=0
    report "$@" || status=1
    echo "$status" > "$1/result"
    exit "$status"
    ;;
esac

tasks="" wait=0
while [ $# -gt 0 ]; do
  case $1 in
    -n) [ $# -ge 2 ] || fail "-n needs a number of tasks"; tasks=$2; shift 2 ;;
    --wait) wait=1; shift ;;
    --) shift; break ;;
    -?*) fail "unknown option $1 ($usage)" ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || fail "$usage"
if [ -n "$tasks" ]; then
  [[ $tasks =~ ^[0-9]+$ && $tasks =~ [1-9] ]] ||
    fail "TASKS must be a positive whole number, not '$tasks'"
  while [[ $tasks == 0* ]]; do tasks=${tasks#0}; done
  [ ${#tasks} -le 9 ] || tasks=999999999 # beyond any list; keeps the arithmetic in range
fi
command -v sbatch > /dev/null || fail "sbatch not found on the PATH"
[ "$wait" -eq 0 ] || command -v squeue > /dev/null || fail "squeue not found on the PATH"
list=$1
shift
{ [ -f "$list" ] && [ -r "$list" ]; } || fail "cannot read the list $list"
[[ $list == /* ]] || list=$PWD/$list
{ vandrel=$(command -v -- "${VANDREL:-vandrel}") && [ -x "$vandrel" ]; } ||
  fail "${VANDREL:-vandrel} not found (set VANDREL to the program)"
[[ $vandrel == /* ]] || vandrel=$PWD/$vandrel

work=$(mktemp -d "$list.slurm.XXXXXX" 2> /dev/null) ||
  fail "cannot make a work folder beside $list"
# The names as vandrel reads them: runs of characters other than white space.
LC_ALL=C tr ' \t\r\v\f' '\n' < "$list" | LC_ALL=C awk 'length' > "$work/names"
names=$(wc -l < "$work/names")
if [ "$names" -eq 0 ]; then
  echo "$list names no source: nothing submitted"
  status=0
  report "$work" "$list" > /dev/null || status=1
  rm -rf "$work"
  exit "$status"
fi
if [ -z "$tasks" ]; then
  tasks=$(((names + 99) / 100))
  [ "$tasks" -le 1000 ] || tasks=1000
fi
[ "$tasks" -le "$names" ] || tasks=$names
# Name k (from 0) goes to chunk k * tasks / names: contiguous chunks whose sizes differ by one
# at most, none empty.
T=$tasks N=$names DIR=$work LC_ALL=C awk '
  { c = int((NR - 1) * ENVIRON["T"] / ENVIRON["N"]); if (NR > 1 && c != prev) close(f)
    f = ENVIRON["DIR"] "/chunk." c; print > f; prev = c }' < "$work/names"
rm -f "$work/names"

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
array=$(sbatch --parsable --array="0-$((tasks - 1))" --job-name=vandrel --chdir="$PWD" \
  --output="$(slurm_log "$work" 'task.%a.log')" "$self" --run-task "$work" "$vandrel" "$@") || {
  rm -rf "$work"
  fail "sbatch refused the array job"
}
array=${array%%;*}
summary=$(sbatch --parsable --dependency="afterany:$array" --job-name=vandrel-report \
  --chdir="$PWD" --output="$(slurm_log "$work" 'report.log')" "$self" --report "$work" "$list" \
  "$array") || {
  scancel "$array" 2> /dev/null || true
  fail "sbatch refused the report job (array job $array cancelled)"
}
summary=${summary%%;*}
echo "array job $array: $tasks task$([ "$tasks" -eq 1 ] || echo s) over $names names;" \
  "report job $summary writes $list.report"
echo "work folder: $work"
[ "$wait" -eq 1 ] || exit 0

# Waits for the report job's result; gives up when Slurm has shown the job ended for a minute
# without one (cancelled before it could write).
ended=0
until [ -e "$work/result" ]; do
  if state=$(squeue -h -t all -j "$summary" -o %T 2>&1); then
    case $state in
      PENDING | RUNNING | CONFIGURING | COMPLETING | SUSPENDED | REQUEUE* | RESIZING) ended=0 ;;
      *) ended=$((ended + 1)) ;;
    esac
  elif [[ $state == *"Invalid job id"* ]]; then
    ended=$((ended + 1))
  fi
  [ "$ended" -lt 30 ] || { echo "$me: report job $summary ended without a report" >&2; exit 1; }
  sleep 2
done
cat "$list.report"
exit "$(< "$work/result")"
