#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan (build/fuzz)
# and runs each one on a copy of its seed corpus for a bounded time: FUZZ_SECONDS each
# (default 20). Fails when any fuzzer finds a crash, a leak, a sanitizer report or a
# broken invariant; the input that did it is kept under build/fuzz/runs/<name>/.
#
#   scripts/fuzz.sh                 build, then run every fuzzer
#   scripts/fuzz.sh request date    run only these
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
build=build/fuzz
jobs=$(nproc)

echo "== build: fuzz (clang, address+undefined)"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORIN_FUZZ=ON -DPELORIN_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for binary in "$build"/bin/*_fuzzer; do
    [ -x "$binary" ] || continue
    name=$(basename "$binary")
    names+=("${name%_fuzzer}")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no fuzzers were built" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=()
for name in "${names[@]}"; do
  binary="$build/bin/${name}_fuzzer"
  seeds="fuzz/corpus/$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz: no fuzzer named $name" >&2
    failed+=("$name")
    continue
  fi
  # A fresh copy: the fuzzer adds to its corpus, the repository's seeds stay as they are.
  run="$build/runs/$name"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  if [ -d "$seeds" ]; then cp -R "$seeds"/. "$run/corpus/"; fi

  echo "== fuzz: $name (${seconds}s)"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$run/log" | tr '\n' ' ' || true
    echo
  else
    echo "fuzz: $name FAILED; the input that did it and the log are in $run/" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error|Test unit written' "$run/log" | head -20 >&2 || true
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#names[@]} fuzzers ran ${seconds}s each without a finding"
