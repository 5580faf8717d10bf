#!/usr/bin/env bash
# Runs the tests, stage by stage: the unit tests in the dev build (dev), the
# same tests again under AddressSanitizer + UndefinedBehaviorSanitizer
# (asan), the format and clang-tidy checks (lint), a clang build that checks
# the lock annotations (threads), each fuzz target briefly (fuzz), then the
# end-to-end tests in the e2e build (e2e).
#
#   scripts/test.sh [STAGE...]    STAGE: dev | asan | lint | threads | fuzz | e2e
#
# With no stage named, all of them run, in that order; named ones run in
# that order too. Every stage runs even after one failed; the exit status
# is 1 when any failed, 2 for an unknown stage. Apart from the packages
# scripts/setup.sh installs, nothing outside the repository and its build
# directories is changed: no machine-wide setting is written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all=(dev asan lint threads fuzz e2e)
declare -A chosen=()
for stage in "$@"; do
  case " ${all[*]} " in
    *" $stage "*) chosen[$stage]=1 ;;
    *) echo "test: unknown stage '$stage' (stages: ${all[*]})" >&2; exit 2 ;;
  esac
done
wanted() { [ ${#chosen[@]} -eq 0 ] || [ -n "${chosen[$1]:-}" ]; }

bash scripts/setup.sh

status=0
for preset in dev asan; do
  wanted "$preset" || continue
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  ctest --preset "$preset" || status=1
done

# Formatting and clang-tidy over the project's own sources, with the dev
# build's compile commands (lint.sh configures and builds it when missing).
if wanted lint; then
  echo "== lint: format check and clang-tidy"
  bash scripts/lint.sh build/dev || status=1
fi

# The lock annotations, checked by clang: building is the check.
if wanted threads; then
  echo "== threads: configure and build (clang -Wthread-safety)"
  cmake --preset threads >/dev/null
  cmake --build --preset threads || status=1
fi

# Every reader of outside input under libFuzzer, briefly, on its seed corpus.
if wanted fuzz; then
  echo "== fuzz: build and run each target"
  bash scripts/fuzz.sh 20 4 || status=1
fi

# The packaged launcher against the loopback endpoints and test keys: only
# the end-to-end tests run in this build.
if wanted e2e; then
  echo "== e2e: configure and build"
  cmake --preset e2e >/dev/null
  cmake --build --preset e2e
  echo "== e2e: end-to-end tests"
  ctest --preset e2e -L e2e || status=1
fi
exit $status
