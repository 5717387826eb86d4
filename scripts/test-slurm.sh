#!/usr/bin/env bash
# Checks the Slurm recipe (vandrel-slurm, installed with the build of VANDREL into a temporary
# folder, from scripts/convert-slurm.sh) on a one-node cluster of its own: munged,
# slurmctld and slurmd started in a temporary folder with their own key, configuration, ports
# and state, run as root, and stopped by their pids at the end whatever happens. Checked:
#   1. names full of shell and Slurm characters, in three tasks, give outputs identical to one
#      plain run; the jobs reach the program through the absolute path resolved at submission;
#   2. a faulty source in the middle chunk stops that chunk only, and the report says so;
#   3. without --wait: the job ids at once, the report later; the default and the capped
#      number of tasks; a report even for an array job cancelled before any task ran;
#   4. bad arguments submit nothing and exit 2 with one line.
#   scripts/test-slurm.sh [VANDREL]          (default: build/vandrel; run as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
vandrel=$(realpath "${1:-$root/build/vandrel}")
[ -x "$vandrel" ] || { echo "no program at $vandrel: build it first"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the test cluster needs root"; exit 1; }
"$root/scripts/install-deps.sh" --slurm

# Nothing of an outer Slurm set-up (a job's variables, site sbatch defaults) reaches the test.
for v in "${!SLURM_@}" "${!SBATCH_@}"; do unset "$v"; done

tmp=$(mktemp -d)
chmod 711 "$tmp" # munged wants every folder above its socket open to all
cmake --install "$(dirname "$vandrel")" --prefix "$tmp/installed" > /dev/null
convert=$tmp/installed/bin/vandrel-slurm
daemons=()
cleanup() {
  set +e
  if [ ${#daemons[@]} -gt 0 ]; then
    local jobs
    jobs=$(squeue -h -o %A 2> /dev/null)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086 # one id per word
      scancel $jobs
      for _ in $(seq 20); do [ -z "$(squeue -h 2> /dev/null)" ] && break; sleep 0.5; done
    fi
    for pid in "${daemons[@]}"; do kill "$pid" 2> /dev/null; done
    for pid in "${daemons[@]}"; do
      for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.2; done
      kill -KILL "$pid" 2> /dev/null
      wait "$pid" 2> /dev/null
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "slurm recipe: $*"
  exit 1
}

# --- the cluster ---
free_port() { # the first port from $1 on which nothing listens
  local p
  for ((p = $1; p < $1 + 200; p++)); do
    (: < "/dev/tcp/127.0.0.1/$p") 2> /dev/null || { echo "$p"; return; }
  done
  fail "no free port from $1"
}
host=$(hostname -s)
ctld_port=$(free_port $((20000 + RANDOM % 20000)))
slurmd_port=$(free_port $((ctld_port + 1)))
cpus=$(nproc)
memory=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
mkdir -m 711 "$tmp/munge"
mkdir "$tmp/state" "$tmp/spool"
head -c 1024 /dev/urandom > "$tmp/munge/key"
chmod 400 "$tmp/munge/key"
export SLURM_CONF=$tmp/slurm.conf
cat > "$SLURM_CONF" << EOF
ClusterName=vandreltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
MailProg=$(command -v true)
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
# --force: munged refuses a socket below a folder closed to others (a TMPDIR in a home folder).
munged --force --foreground --socket="$tmp/munge/socket" --key-file="$tmp/munge/key" \
  --pid-file="$tmp/munge/pid" --log-file="$tmp/munge/log" --seed-file="$tmp/munge/seed" \
  > "$tmp/munged.out" 2>&1 &
daemons+=("$!")
for _ in $(seq 50); do [ -S "$tmp/munge/socket" ] && break; sleep 0.1; done
[ -S "$tmp/munge/socket" ] || fail "munged did not start: $(tail -n 3 "$tmp/munged.out")"
slurmctld -D -i > "$tmp/slurmctld.out" 2>&1 &
daemons+=("$!")
slurmd -D -N "$host" > "$tmp/slurmd.out" 2>&1 &
daemons+=("$!")
for _ in $(seq 100); do [ "$(sinfo -h -o %T 2> /dev/null)" = idle ] && break; sleep 0.2; done
[ "$(sinfo -h -o %T 2> /dev/null)" = idle ] ||
  fail "the node is not idle: $(tail -n 5 "$tmp/slurmctld.log" "$tmp/slurmd.log" 2>&1)"

# A program for VANDREL found on the PATH of this shell only (the jobs run without it, their
# environment exported by nobody: SBATCH_EXPORT=NONE), which notes VANDREL_THREADS per task.
mkdir "$tmp/bin"
cat > "$tmp/bin/vandrel-noting" << EOF
#!/usr/bin/env bash
echo "\${VANDREL_THREADS-unset}" > "threads.\$SLURM_ARRAY_TASK_ID"
exec $(printf %q "$vandrel") "\$@"
EOF
chmod +x "$tmp/bin/vandrel-noting"
# sbatch as a site could wrap it, each call noted: with CPUS set every job asks for that many
# cores a task, with HOLD_ARRAY set an array job is held.
mkdir "$tmp/spy"
cat > "$tmp/spy/sbatch" << EOF
#!/usr/bin/env bash
echo "\$*" >> $(printf %q "$tmp/sbatch-calls")
options=(\${CPUS:+--cpus-per-task=\$CPUS})
[[ -z \${HOLD_ARRAY:-} || " \$* " != *" --array="* ]] || options+=(--hold)
exec $(printf %q "$(command -v sbatch)") "\${options[@]}" "\$@"
EOF
chmod +x "$tmp/spy/sbatch"
: > "$tmp/sbatch-calls"

# --- 1. names that a shell, awk or Slurm would take apart, in three tasks ---
samples=("$root"/examples/*.tif)
# shellcheck disable=SC2016 # the names are literal
names=(plain.tif "it's.tif" '$HOME.tif' '*.tif' 'back\slash.tif' 'ünï.tif' -n.tif '"q".tif'
  'sub/nested.tif' '%a%j%%.tif' 'a;b&c|d.tif' '--wait.tif')
mkdir -p "$tmp/run/sub" "$tmp/run/o-sub" "$tmp/plain/sub" "$tmp/plain/o-sub"
for i in "${!names[@]}"; do
  for dir in run plain; do cp "${samples[i % ${#samples[@]}]}" "$tmp/$dir/${names[i]}"; done
done
lists=$tmp/run/"lists'\$%a\\ü" # a folder Slurm cannot name a log in: a backslash
mkdir -p "$lists"
list=$lists/all.txt
# One name a line, but also a tab between two names and blank lines, as vandrel reads lists.
{
  printf '%s\t%s\n\n' "${names[0]}" "${names[1]}"
  printf '  %s\r\n' "${names[@]:2}"
} > "$list"
(cd "$tmp/plain" && "$vandrel" "$list" 0 4095 > /dev/null) || fail "the plain run failed"
cd "$tmp/run"
status=0
PATH=$tmp/bin:$PATH VANDREL=vandrel-noting SBATCH_EXPORT=NONE \
  timeout 60 "$convert" -n 3 --wait "$list" 0 4095 > out.txt 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "names: status $status, expected 0: $(cat err.txt out.txt)"
for name in "${names[@]}"; do
  cmp -s "o-$name" "../plain/o-$name" || fail "o-$name differs from the plain run's"
done
work=("$list".slurm.*)
if [ ${#work[@]} -ne 1 ] || [ ! -d "${work[0]}" ]; then
  fail "expected one work folder beside the list"
fi
chunks=("${work[0]}"/chunk.*)
[ ${#chunks[@]} -eq 3 ] || fail "expected 3 chunk lists, found ${#chunks[@]}"
[ "$(cat "${work[0]}"/chunk.{0,1,2})" = "$(printf '%s\n' "${names[@]}")" ] ||
  fail "the chunks are not the list's names in list order"
grep -qx "names ${#names[@]}: converted ${#names[@]}, failed 0, not processed 0" "$list.report" ||
  fail "names: wrong totals in $(cat "$list.report")"
[ "$(cat threads.*)" = "$(printf '1\n1\n1')" ] ||
  fail "VANDREL_THREADS should be 1: $(cat threads.*)"
rm -f threads.*

# --- 2. a faulty source in the middle chunk (names 4 to 6) stops that chunk only ---
for i in {1..9}; do cp "$root/examples/phantom12-lzw.tif" "scan$i.tif"; done
printf 'not a tiff' > scan5.tif
printf 'scan%s.tif\n' {1..9} > faulty.txt
status=0
CPUS=$cpus PATH=$tmp/spy:$tmp/bin:$PATH VANDREL=vandrel-noting \
  timeout 60 "$convert" --wait -n 3 faulty.txt 0 4095 > out.txt 2> err.txt || status=$?
[ "$status" -eq 1 ] || fail "faulty: status $status, expected 1: $(cat err.txt out.txt)"
for i in 1 2 3 4 7 8 9; do [ -f "o-scan$i.tif" ] || fail "o-scan$i.tif missing"; done
for i in 5 6; do [ ! -e "o-scan$i.tif" ] || fail "o-scan$i.tif should not exist"; done
report=faulty.txt.report
for expected in "task 0 (names 1-3): exit 0," "task 1 (names 4-6): exit 1," \
  "task 2 (names 7-9): exit 0,"; do
  grep -qF "$expected" "$report" || fail "faulty: no '$expected' in $(cat "$report")"
done
# The fault line and the names left after it belong to task 1, nowhere else.
[ "$(sed -n '/^task 1 /,/^task 2 /p' "$report" | grep '^  ')" = \
  "$(printf '  fault: scan5.tif : bad magic number.\n  not processed: scan6.tif')" ] ||
  fail "faulty: task 1 should show its fault line and scan6.tif: $(cat "$report")"
[ "$(grep -c '^  ' "$report")" -eq 2 ] || fail "faulty: lines under other tasks: $(cat "$report")"
grep -qx "names 9: converted 7, failed 1, not processed 1" "$report" || fail "faulty: wrong totals"
tail -n "$(wc -l < "$report")" out.txt | cmp -s - "$report" || fail "--wait should print the report"
[ "$(sort -u threads.*)" = "$cpus" ] ||
  fail "with $cpus CPUs a task, VANDREL_THREADS should be $cpus: $(cat threads.*)"

# --- 3. without --wait: the job ids at once, the report later. One task per 100 names (250
# names: 3 tasks), never more tasks than names, and a report even when the array job is
# cancelled before any task ran (held, then cancelled). ---
for i in {1..250}; do ln -s "$root/examples/phantom8.tif" "many$i.tif"; done
printf 'many%s.tif\n' {1..250} > many.txt
printf 'scan%s.tif\n' 1 2 3 4 > few.txt
printf 'scan%s.tif\n' 7 8 9 > held.txt
cases=$(
  cat << 'CASES'
many.txt  default  -     3  names 250: converted 250, failed 0, not processed 0
few.txt   50       -     4  names 4: converted 4, failed 0, not processed 0
held.txt  3        held  3  names 3: converted 0, failed 0, not processed 3
CASES
)
while read -r list n hold tasks totals; do
  args=()
  [ "$n" = default ] || args=(-n "$n")
  HOLD_ARRAY=${hold#-} PATH=$tmp/spy:$tmp/bin:$PATH VANDREL=vandrel-noting \
    "$convert" "${args[@]}" "$list" 0 4095 > "$list.out" || fail "$list: status $?"
  [ ! -e "$list.report" ] || fail "$list: without --wait the script should not wait for the report"
  grep -Eq "^array job [0-9]+: $tasks tasks over " "$list.out" ||
    fail "$list: expected $tasks tasks: $(cat "$list.out")"
  [ "$hold" = - ] || scancel "$(sed -n 's/^array job \([0-9]*\):.*/\1/p' "$list.out")"
done <<< "$cases"
while read -r list n hold tasks totals; do
  for _ in $(seq 120); do [ -e "$list.report" ] && break; sleep 0.5; done
  grep -qx "$totals" "$list.report" 2> /dev/null || fail "$list: no '$totals' in the report"
done <<< "$cases"
cancelled='^task [0-2] (names [1-3]-[1-3]): no exit status (CANCELLED)'
[ "$(grep -c "$cancelled" held.txt.report)" -eq 3 ] ||
  fail "held: each task should show it was cancelled: $(cat held.txt.report)"
sizes=$(for c in 0 1 2; do cat many.txt.slurm.*/"chunk.$c" | wc -l; done | paste -sd ' ')
[ "$sizes" = "84 83 83" ] || fail "many: the chunks should hold 84, 83 and 83 names, not $sizes"

# --- 4. refused before anything is submitted: status 2, one line on standard error ---
mkdir "$tmp/refused" && cd "$tmp/refused"
printf 'scan1.tif\n' > good.txt
mkdir folder
printf ' \n\t\n' > empty.txt
# A PATH without sbatch: every other command of the PATH, linked into a folder of its own.
mkdir "$tmp/nosbatch"
IFS=: read -ra path_dirs <<< "$PATH"
for dir in "${path_dirs[@]}"; do
  if [ -d "$dir" ]; then ln -s "$dir"/* "$tmp/nosbatch/" 2> /dev/null || true; fi
done
rm -f "$tmp/nosbatch/sbatch"
declare -A paths=([spy]=$tmp/spy:$PATH [no-sbatch]=$tmp/nosbatch)
declare -A programs=([built]=$vandrel [missing]=no-such-program)
: > "$tmp/sbatch-calls"
while read -r what path program expected args; do
  read -ra args <<< "$args"
  status=0
  PATH=${paths[$path]} VANDREL=${programs[$program]} "$convert" "${args[@]}" > out.txt 2> err.txt ||
    status=$?
  [ "$status" -eq "$expected" ] || fail "$what: status $status, expected $expected: $(cat err.txt)"
  lines=$(wc -l < err.txt)
  [ "$expected" -eq 0 ] || [ "$lines" -eq 1 ] || fail "$what: $lines lines on standard error"
  [ ! -s "$tmp/sbatch-calls" ] || fail "$what: sbatch was called: $(cat "$tmp/sbatch-calls")"
  ! compgen -G "*.slurm.*" > /dev/null || fail "$what: a work folder was left"
done << 'CASES'
missing-list     spy       built    2  missing.txt 0 4095
list-is-a-folder spy       built    2  folder 0 4095
no-high          spy       built    2  good.txt 0
-n-0             spy       built    2  -n 0 good.txt 0 4095
-n-abc           spy       built    2  -n abc good.txt 0 4095
-n--1            spy       built    2  -n -1 good.txt 0 4095
-n-2.5           spy       built    2  -n 2.5 good.txt 0 4095
-n-without-value spy       built    2  -n
unknown-option   spy       built    2  --bogus good.txt 0 4095
no-sbatch        no-sbatch built    2  good.txt 0 4095
no-program       spy       missing  2  good.txt 0 4095
empty-list       spy       built    0  empty.txt 0 4095
CASES
grep -qx "names 0: converted 0, failed 0, not processed 0" empty.txt.report ||
  fail "an empty list should report zero names"
echo "slurm recipe: 4 groups checked"
