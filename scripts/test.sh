#!/usr/bin/env bash
# Runs every test: the unit tests in the dev build, the same tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the format and clang-tidy
# checks, a clang build that checks the lock annotations, each fuzz target
# briefly, then the end-to-end tests in the e2e build.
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

# Formatting and clang-tidy over the project's own sources, with the dev
# build's compile commands.
echo "== lint: format check and clang-tidy"
bash scripts/lint.sh build/dev || status=1

# The lock annotations, checked by clang: building is the check.
echo "== threads: configure and build (clang -Wthread-safety)"
cmake --preset threads >/dev/null
cmake --build --preset threads || status=1

# Every reader of outside input under libFuzzer, briefly, on its seed corpus.
echo "== fuzz: build and run each target"
bash scripts/fuzz.sh 20 4 || status=1

# The packaged launcher against the loopback endpoints and test keys: only
# the end-to-end tests run in this build.
echo "== e2e: configure and build"
cmake --preset e2e >/dev/null
cmake --build --preset e2e
echo "== e2e: end-to-end tests"
ctest --preset e2e -L e2e || status=1
exit $status
