#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain suite, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# and a short run of each fuzz target. Any failure or sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

echo "== layout: includes point down the layers"
./scripts/check-layout.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
fuzz_seconds="${FUZZ_SECONDS:-60}"

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTESSGATE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
}

echo "== plain build and tests"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
rm -f build/fault-report.txt
ctest --test-dir build --output-on-failure -j "$jobs"
if [ -f build/fault-report.txt ]; then
  echo "== fault and load suite: what was tried and what was lost"
  cat build/fault-report.txt
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSGATE_SANITIZE=address,undefined -DTESSGATE_BUILD_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (concurrency tests)"
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSGATE_SANITIZE=thread -DTESSGATE_BUILD_BENCH=OFF \
  -DTESSGATE_BUILD_APP=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency

if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (${fuzz_seconds}s each)"
  CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSGATE_BUILD_FUZZ=ON \
    -DTESSGATE_BUILD_TESTS=OFF -DTESSGATE_BUILD_BENCH=OFF -DTESSGATE_BUILD_APP=OFF
  pids=()
  for target in build-fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    # A lane message runs up to 32767 bytes, so the targets that read lane messages take inputs
    # up to 32 KiB (the others keep libFuzzer's default).
    lengths=()
    case "$name" in
      fuzz_request_load | fuzz_login_text) lengths=(-max_len=32768) ;;
    esac
    # A crash file lands beside the run's log (build-fuzz/<target>-crash-...).
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${lengths[@]}" \
      -artifact_prefix="$PWD/build-fuzz/$name-" "$work" >"build-fuzz/$name.log" 2>&1 &
    pids+=("$!:$name")
  done
  status=0
  for entry in "${pids[@]}"; do
    pid=${entry%%:*}
    name=${entry#*:}
    if ! wait "$pid"; then
      echo "fuzz target $name failed:"
      tail -50 "build-fuzz/$name.log"
      status=1
    fi
    # Every input that crashed a target becomes a regression case that ctest replays
    # (fuzz_replay.<target>); commit it with the fix.
    for artifact in build-fuzz/"$name"-crash-* build-fuzz/"$name"-leak-* build-fuzz/"$name"-timeout-*; do
      [ -f "$artifact" ] || continue
      mkdir -p "fuzz/regressions/${name#fuzz_}"
      cp "$artifact" "fuzz/regressions/${name#fuzz_}/"
      echo "kept $artifact as fuzz/regressions/${name#fuzz_}/$(basename "$artifact")"
    done
  done
  [ $status -eq 0 ] || exit 1
fi

echo "== all test runs passed"
