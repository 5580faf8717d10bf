#!/usr/bin/env bash
# `publish.sh keys` over the test keys prints the build values the test build
# is configured with, so the guide's way to name a publisher's keys gives
# values the launcher accepts.
# Usage: publish_keys_test.sh <publish.sh> <tests/keys> <work dir> <bundle key hex> <release key base64>
set -euo pipefail
script=$1 keys=$2 work=$3 bundle_hex=$4 release_key=$5
rm -rf "$work"
mkdir -p "$work"
cp "$keys/bundle_test.pem" "$work/bundle.pem"
cp "$keys/release_test.key" "$work/release.key"
cp "$keys/release_test.pub" "$work/release.pub"
expected="-DKESTRUNE_PRODUCT_BUNDLE_PUBLIC_KEY_HEX=$bundle_hex
-DKESTRUNE_PRODUCT_RELEASE_PUBLIC_KEY=$release_key"
actual=$(bash "$script" keys --out "$work")
if [[ "$actual" != "$expected" ]]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$actual" >&2
  exit 1
fi
# Fresh keys: made once, then kept.
fresh=$(bash "$script" keys --out "$work/fresh")
# The release key is the whole public key file in base64; its comment names
# the key id in hex without leading zeros, so its length varies.
[[ "$fresh" =~ ^-DKESTRUNE_PRODUCT_BUNDLE_PUBLIC_KEY_HEX=[0-9a-f]{64}$'\n'-DKESTRUNE_PRODUCT_RELEASE_PUBLIC_KEY=([A-Za-z0-9+/=]+)$ ]] &&
  base64 -d <<<"${BASH_REMATCH[1]}" | diff - "$work/fresh/release.pub" >/dev/null ||
  { printf 'fresh keys gave:\n%s\n' "$fresh" >&2; exit 1; }
[[ "$(bash "$script" keys --out "$work/fresh")" == "$fresh" ]] || { echo "a second run changed the keys" >&2; exit 1; }
echo "publish keys: all checks passed"
