#!/usr/bin/env bash
# Builds the release package and runs the launcher (under Xvfb when there is
# no display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
package="$root/build/release/package/Kestrune"
[ -x "$package/Kestrune" ] || package="$root/build/release/app"
echo "package: $package"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$package/Kestrune" "$@"
fi
exec "$package/Kestrune" "$@"
