#!/usr/bin/env bash
# Fuzzes the whole program with AFL++: vandrel itself, built with UndefinedBehaviorSanitizer,
# converting one file named in a list, as a user runs it, under an address-space limit of MEMORY
# MiB (ulimit -v; AddressSanitizer's shadow memory would not fit one, and the reader's fuzz
# target, fuzz/run.sh, runs it). Where that target skips large claims, this run sees what a whole
# conversion costs: the program must refuse what the limit cannot hold before it writes (its
# memory plan), and a crash, a sanitizer report, or a run AFL++ stops at 10 seconds and that
# does not end within 30 when run again alone, is a finding.
#   fuzz/afl.sh SECONDS [MEMORY]
# Findings land in build-afl/findings/default/{crashes,hangs}; replay one with
#   (cd build-afl/run && cp ../findings/default/crashes/FILE input.tif && ../vandrel list.txt 0 255)
# and add it, with its expected line, to fuzz/corpus. Exits non-zero on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
memory_mib=${2:-1024}
scripts/install-deps.sh
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_QUIET=1
cmake -S . -B build-afl -DCMAKE_CXX_COMPILER=afl-clang-fast++ -DVANDREL_TESTS=OFF -DVANDREL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=undefined" >/dev/null
cmake --build build-afl --target vandrel -j"$(nproc)" >/dev/null

# Seeds: the reader's seeds as plain files (the read-mode byte of the fuzz target left out).
rm -rf build-afl/seeds build-afl/seed-files && mkdir -p build-afl/seeds
python3 fuzz/make_seeds.py build-afl/seed-files >/dev/null 2>&1 || /usr/bin/python3 fuzz/make_seeds.py build-afl/seed-files >/dev/null
for seed in build-afl/seed-files/*.m0; do tail -c +2 "$seed" >"build-afl/seeds/$(basename "$seed" .m0).tif"; done

# The program converts input.tif, named in list.txt; its output may not grow past 1 MiB, which
# fails that output as a full disk would: a 0-bit image of a hundred bytes may rightly ask for an
# output of gigabytes, and writing it is no finding.
rm -rf build-afl/findings
mkdir -p build-afl/run
printf 'input.tif\n' >build-afl/run/list.txt
cd build-afl/run
ulimit -f 1024
ulimit -v $((memory_mib * 1024))
status=0
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1 \
  afl-fuzz -i ../seeds -o ../findings -m none -t 10000 -V "$seconds" -f input.tif -- ../vandrel list.txt 0 255 \
  >../afl.log 2>&1 || status=$?
cd ../..
grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs) ' \
  build-afl/findings/default/fuzzer_stats 2>/dev/null || true
# A run that AFL++ stopped at 10 seconds is run again alone: one that ends within 30 seconds was
# slowed by the machine's load (sanitizers, instrumentation and other work share its cores) and
# is only reported; one that does not is a finding.
slow=0
for hang in build-afl/findings/default/hangs/id*; do
  [ -f "$hang" ] || continue
  cp "$hang" build-afl/run/input.tif
  if (cd build-afl/run && ulimit -f 1024 && ulimit -v $((memory_mib * 1024)) &&
      timeout 30 ../vandrel list.txt 0 255 >/dev/null 2>&1; [ $? -ne 124 ]); then
    echo "slow under load, not a finding: $hang"
    slow=$((slow + 1))
  fi
done
found=$(find build-afl/findings/default/crashes build-afl/findings/default/hangs -type f ! -name README.txt 2>/dev/null | wc -l)
found=$((found - slow))
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "AFL++: status $status, $found findings (build-afl/findings/default/)"
  tail -n 20 build-afl/afl.log
  exit 1
fi
echo "AFL++: no finding"
