#!/usr/bin/env bash
# Runs every test: the unit tests in the dev build, the same tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the format and clang-tidy
# checks, a clang build that checks the lock annotations, each fuzz target
# briefly, then the end-to-end tests in the e2e build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# The fixed loopback ports the tests serve on (the engine's, and the test
# build's bundle and release endpoints) lie inside Linux's range for
# automatic ports: a socket of a parallel test bound to port 0, or an
# outgoing connection, may be given one of them and hold it past the tests'
# wait. Reserved, they are never handed out automatically; where the setting
# cannot be written (no root, a read-only /proc/sys), the tests still wait.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [ -w "$reserved" ]; then
  current=$(cat "$reserved")
  echo "${current:+$current,}47231,47240,47241" > "$reserved" 2>/dev/null || true
fi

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
