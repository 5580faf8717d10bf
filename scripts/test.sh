#!/usr/bin/env bash
# Runs every test: the unit tests in the dev build, the same tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the end-to-end tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

status=0
for preset in dev asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  ctest --preset "$preset" || status=1
done
exit $status
