#!/usr/bin/env bash
# The long fuzz run: runs one fuzz target for as long as asked and keeps what it learns. Its
# corpus lives outside the build tree (default ~/.cache/tessgate-fuzz/<name>, or the folder
# given), so the next run goes on from there; the seed corpus (fuzz/corpus/<name>) and the
# kept crash inputs (fuzz/regressions/<name>) are read each time. Crash, leak and time-out
# inputs land in <corpus>-crashes/ and the run's log beside the corpus; the script fails when
# the run found one.
#
#   bench/fuzz/run.sh <name> [seconds (default 3600)] [corpus folder]
#   bench/fuzz/run.sh --list
#   JOBS=4 bench/fuzz/run.sh host_reply 28800      # four fuzzing processes at once
#
# <name> is the target without its "fuzz_" prefix (host_reply, login_text, ...). The fuzz build
# (build-fuzz, clang) is made first when the target is missing. To take what a long run found
# into the seed corpus, minimised: build-fuzz/fuzz/fuzz_<name> -merge=1 fuzz/corpus/<name> <corpus>
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = "--list" ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    echo "${name#fuzz_}"
  done
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
name=${1#fuzz_}
seconds=${2:-3600}
corpus=${3:-${HOME}/.cache/tessgate-fuzz/$name}
jobs=${JOBS:-1}
if [ ! -f "fuzz/fuzz_$name.cpp" ]; then
  echo "no fuzz target $name (bench/fuzz/run.sh --list names them)" >&2
  exit 2
fi
case $seconds in '' | *[!0-9]*)
  echo "seconds must be a whole number, not '$seconds'" >&2
  exit 2
  ;;
esac

target=build-fuzz/fuzz/fuzz_$name
if [ ! -x "$target" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTESSGATE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSGATE_BUILD_FUZZ=ON -DTESSGATE_BUILD_TESTS=OFF -DTESSGATE_BUILD_BENCH=OFF -DTESSGATE_BUILD_APP=OFF >/dev/null
fi
cmake --build build-fuzz --target "fuzz_$name"

mkdir -p "$corpus" "$corpus-crashes"
corpus=$(cd "$corpus" && pwd)
crashes="$corpus-crashes"
log="$corpus.log"
# The target works in a folder of its own, so every path it is given is absolute.
readers=("$root/fuzz/corpus/$name")
[ -d "fuzz/regressions/$name" ] && readers+=("$root/fuzz/regressions/$name")
options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/")
[ "$jobs" -gt 1 ] && options+=(-fork="$jobs" -ignore_crashes=1)

before=$(find "$corpus" -type f | wc -l)
echo "fuzz_$name for ${seconds}s, corpus $corpus ($before inputs), log $log"
status=0
"$root/$target" "${options[@]}" "$corpus" "${readers[@]}" >"$log" 2>&1 || status=$?
after=$(find "$corpus" -type f | wc -l)
found=$(find "$crashes" -type f | wc -l)
echo "corpus now $after inputs; $found crash, leak or time-out inputs in $crashes"
grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
if [ "$status" -ne 0 ] || [ "$found" -gt 0 ]; then
  echo "the run found a fault (exit $status); the end of its log:"
  tail -40 "$log"
  echo "keep each input in fuzz/regressions/$name with the fix"
  exit 1
fi
