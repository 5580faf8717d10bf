#!/usr/bin/env bash
# Checks the project's own C and C++ sources: their formatting against
# .clang-format, then clang-tidy with the checks of .clang-tidy. Fails on any
# file that is not formatted and on any finding.
#
#   scripts/lint.sh [--fix] [--format-only] [BUILD_DIR]
#
# --fix formats every file in place instead of checking (and runs no tidy).
# --format-only skips clang-tidy. BUILD_DIR (default build/dev) holds the
# compile_commands.json tidy reads; it is configured and built when missing,
# since tidy needs the generated headers. LINT_JOBS=N runs N at once
# (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fix=0
tidy=1
build=build/dev
for arg in "$@"; do
  case $arg in
    --fix) fix=1 tidy=0 ;;
    --format-only) tidy=0 ;;
    -*) echo "lint: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
jobs=${LINT_JOBS:-$(nproc)}

# Only what git tracks: nothing generated, nothing of a build directory.
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')

if [ "$fix" -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 8 clang-format-16 -i
  echo "lint: formatted ${#files[@]} files"
  exit 0
fi

status=0
echo "== lint: format check (${#files[@]} files)"
if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 8 clang-format-16 --dry-run --Werror; then
  echo "lint: files above are not formatted; run scripts/lint.sh --fix" >&2
  status=1
fi
[ "$tidy" -eq 1 ] || exit $status

if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev
fi

# The translation units of the build that are the project's own sources, in
# a database of their own: clang-16 knows C++23 only by its draft name.
database=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-lint.XXXXXX")
trap 'rm -rf "$database"' EXIT
python3 - "$root" "$build/compile_commands.json" "$database" "${files[@]}" <<'EOF'
import json, os, sys
root, source, target, tracked = sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[4:])
units, seen = [], set()
for entry in json.load(open(source)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path in tracked and path not in seen:
        seen.add(path)
        entry["command"] = entry["command"].replace("-std=c++23", "-std=c++2b").replace("-std=gnu++23", "-std=gnu++2b")
        units.append(entry)
json.dump(units, open(os.path.join(target, "compile_commands.json"), "w"))
with open(os.path.join(target, "units"), "w") as out:
    for unit in units:
        out.write(os.path.join(unit["directory"], unit["file"]) + "\n")
EOF
mapfile -t units <"$database/units"
echo "== lint: clang-tidy (${#units[@]} translation units, $jobs at once)"
# Headers are checked where they are included, but only the project's own:
# those of a build directory are generated.
header_filter="^$root/(base|app|shell|tests|bench|fuzz)/"
if ! printf '%s\0' "${units[@]}" |
    xargs -0 -P "$jobs" -n 2 clang-tidy-16 -p "$database" --quiet --header-filter="$header_filter" 2>/dev/null; then
  echo "lint: clang-tidy found the problems above" >&2
  status=1
fi
exit $status
