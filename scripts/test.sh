#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
test_jobs=$(( jobs > 2 ? jobs : 2 ))

for preset in dev asan; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

for preset in dev asan; do
  echo "== test: $preset"
  ctest --preset "$preset" -j "$test_jobs"
done

# The concurrency tests also run under ThreadSanitizer; only their binaries are built there.
echo "== build+test: tsan (concurrency)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target concurrency_tests
ctest --preset tsan -j "$test_jobs"
./scripts/fuzz.sh
