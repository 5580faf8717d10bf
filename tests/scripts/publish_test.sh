#!/usr/bin/env bash
# `publish.sh bundle` and `release` with the test keys: what they pack and
# announce, and that a refused value or a failing step ends the command with
# a non-zero exit and leaves nothing in its output directory, so no manifest
# naming a missing or mismatched archive can be uploaded.
# Usage: publish_test.sh <publish.sh> <tests/keys> <work dir>
set -euo pipefail
script=$1 keys=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# An engine as a publisher's checkout has it: the seed's version file and
# git's own files beside the engine's.
engine=$work/engine
mkdir -p "$engine/.git/objects" "$engine/lib/vendored/.git"
echo "require('./lib/a.js');" >"$engine/server.js"
echo "module.exports = 1;" >"$engine/lib/a.js"
echo "1.0.0" >"$engine/version"
echo "[core]" >"$engine/.git/config"
echo "x" >"$engine/.git/objects/x"
echo "ref: x" >"$engine/lib/vendored/.git/HEAD"
echo "module.exports = 2;" >"$engine/lib/vendored/index.js"
echo "gitdir: ../.git/modules/sub" >"$engine/lib/.git"

# A launcher package as the build makes it, built as 1.0.3.
package=$work/package/Kestrune
mkdir -p "$package"
printf '#!/bin/sh\n' >"$package/Kestrune"
chmod 755 "$package/Kestrune"
echo "1.0.3" >"$package/version"

bundle_url=https://bundles.example/v/bundle-1.1.0.zip
release_url=https://releases.example/Kestrune-1.0.3.tar.gz

# Main paths: the bundle leaves out the version file and git's files.
out=$work/bundle-out
if bash "$script" bundle --engine "$engine" --version 1.1.0 --key "$keys/bundle_test.pem" --url "$bundle_url" \
  --out "$out" >/dev/null; then
  listed=$(unzip -Z1 "$out/bundle-1.1.0.zip" | sort | tr '\n' ' ')
  [[ "$listed" == "lib/ lib/a.js lib/vendored/ lib/vendored/index.js server.js " ]] || fail "bundle holds: $listed"
  grep -q '"url": "https://bundles.example/v/bundle-1.1.0.zip",' "$out/manifest.json" || fail "bundle manifest: $(<"$out/manifest.json")"
  [[ "$(ls -A "$out" | tr '\n' ' ')" == "bundle-1.1.0.zip manifest.json " ]] || fail "bundle out holds: $(ls -A "$out")"
else
  fail "bundle of a good engine failed"
fi
# A leading "v" names the same version the package was built as.
out=$work/release-out
if bash "$script" release --package "$package" --version v1.0.3 --key "$keys/release_test.key" --url "$release_url" \
  --notes $'two\tparts "quoted"' --out "$out" >/dev/null; then
  grep -q '"notes": "two\\tparts \\"quoted\\"",' "$out/latest.json" || fail "release manifest: $(<"$out/latest.json")"
  [[ "$(tar -tzf "$out/Kestrune-1.0.3.tar.gz" | sort | tr '\n' ' ')" == "Kestrune/ Kestrune/Kestrune Kestrune/version " ]] ||
    fail "release holds: $(tar -tzf "$out/Kestrune-1.0.3.tar.gz")"
else
  fail "release of a good package failed"
fi

# Refusals and failures: name, then the command's arguments.
not_a_key=$work/not-a-key
echo "not a key" >"$not_a_key"
mkdir -p "$work/unversioned/Kestrune"
cp "$package/Kestrune" "$work/unversioned/Kestrune/"
index=0
# refused NAME ARGUMENTS...: the command fails, says why, and leaves its
# output directory (it may have been made) empty.
refused() {
  local name=$1 out=$work/refused-$index code=0
  shift
  index=$((index + 1))
  bash "$script" "$@" --out "$out" >"$out.stdout" 2>"$out.stderr" || code=$?
  [[ $code -ne 0 ]] || fail "$name: exit 0"
  [[ -s "$out.stderr" ]] || fail "$name: no error printed"
  [[ ! -e "$out" || -z "$(ls -A "$out")" ]] || fail "$name: left $(ls -A "$out")"
}
release=(release --package "$package" --key "$keys/release_test.key")
bundle=(bundle --engine "$engine" --version 1.1.0)
refused "control character in the notes" "${release[@]}" --version 1.0.3 --url "$release_url" --notes $'bad\x01note'
refused "control character in the release url" "${release[@]}" --version 1.0.3 \
  --url $'https://releases.example/a\x1b/Kestrune.tar.gz'
refused "line feed in the release url" "${release[@]}" --version 1.0.3 \
  --url $'https://releases.example/a\n/Kestrune.tar.gz'
refused "control character in the bundle url" "${bundle[@]}" --key "$keys/bundle_test.pem" \
  --url $'https://bundles.example/a\x7f/bundle.zip'
refused "package built as another version" "${release[@]}" --version 1.0.4 --url "$release_url"
refused "package with a build mark it was not built with" "${release[@]}" --version 1.0.3+b1 --url "$release_url"
refused "package without a version file" release --package "$work/unversioned/Kestrune" --key "$keys/release_test.key" \
  --version 1.0.3 --url "$release_url"
refused "release key that does not sign" release --package "$package" --key "$not_a_key" --version 1.0.3 \
  --url "$release_url"
refused "bundle key that does not sign" "${bundle[@]}" --key "$not_a_key" --url "$bundle_url"

((failures == 0)) || exit 1
echo "publish: all checks passed"
