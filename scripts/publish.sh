#!/usr/bin/env bash
# Makes what a publisher uploads: signing keys and the build values that name
# them, an engine bundle with its manifest, and a launcher release with its
# release manifest, each in the form the launcher checks. The end-to-end tests
# make their fixtures with this script.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage:
  publish.sh keys --out DIR
      Makes DIR/bundle.pem (Ed25519, signs engine bundles) and DIR/release.key
      with DIR/release.pub (a minisign key pair without a password, signs
      launcher releases) unless they exist, then prints the CMake options that
      build a launcher trusting them. Keep the private keys out of the
      repository.

  publish.sh bundle --engine DIR --version VERSION --key BUNDLE.pem --url URL
                    [--min-app-version VERSION] --out DIR
      Packs the engine directory (server.js at its top; a top-level "version"
      file, the seed's record, is left out) into DIR/<file name of URL>, and
      writes DIR/manifest.json with its version, URL, SHA-256,
      Ed25519 signature and size. Upload both to the bundle server: the
      archive at URL, the manifest at <bundle server>/manifest.json.

  publish.sh release --package DIR --version VERSION --key RELEASE.key --url URL
                     [--notes TEXT] --out DIR
      Packs the launcher's install directory (the built package/Kestrune, with
      the Kestrune executable at its top; build it with project(VERSION) set
      to VERSION) into DIR/<file name of URL>, a gzip'd tar of that one
      directory, signs it with minisign (the trusted comment names the
      version), and writes DIR/latest.json, the release manifest. Upload the
      archive at URL and latest.json at the release endpoint.
EOF
}

die() {
  echo "publish.sh: $*" >&2
  exit 1
}

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "missing $tool (Debian packages: see scripts/packages.txt)"
  done
}

# A JSON string literal of $1; other control characters than tab, CR and LF
# are refused.
json_string() {
  local text=$1
  [[ "$text" != *[$'\x01'-$'\x08'$'\x0b'$'\x0c'$'\x0e'-$'\x1f'$'\x7f']* ]] || die "control character in \"$text\""
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//$'\n'/\\n}
  text=${text//$'\r'/\\r}
  text=${text//$'\t'/\\t}
  printf '"%s"' "$text"
}

# The address's last path part: the archive's file name.
file_name_of() {
  local name=${1%%[?#]*}
  name=${name##*/}
  [[ -n "$name" && "$name" != . && "$name" != .. ]] || die "the URL $1 does not end in a file name"
  printf '%s' "$name"
}

# parse "<allowed option names>" "$@": each "--name value" pair sets
# opt_<name> ("-" written "_"); the allowed ones start empty.
parse() {
  local allowed=" $1 "
  shift
  for name in $allowed; do
    printf -v "opt_${name//-/_}" '%s' ""
  done
  while (($#)); do
    [[ "$1" == --* && $# -ge 2 ]] || die "expected --option value, got: $*"
    local name=${1#--}
    [[ "$allowed" == *" $name "* ]] || die "unknown option --$name (see publish.sh --help)"
    printf -v "opt_${name//-/_}" '%s' "$2"
    shift 2
  done
}

required() {
  for name in "$@"; do
    local var="opt_${name//-/_}"
    [[ -n "${!var}" ]] || die "missing --$name (see publish.sh --help)"
  done
}

cmd_keys() {
  parse "out" "$@"
  required out
  need openssl minisign od base64
  mkdir -p "$opt_out"
  local pem="$opt_out/bundle.pem" key="$opt_out/release.key" pub="$opt_out/release.pub"
  [[ -e "$pem" ]] || (umask 077 && openssl genpkey -algorithm ed25519 -out "$pem")
  if [[ ! -e "$key" ]]; then
    [[ ! -e "$pub" ]] || die "$pub exists without $key"
    (umask 077 && minisign -G -W -s "$key" -p "$pub" >/dev/null)
  fi
  # The raw key is the last 32 bytes of the DER public key.
  local bundle_hex
  bundle_hex=$(openssl pkey -in "$pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
  echo "-DKESTRUNE_PRODUCT_BUNDLE_PUBLIC_KEY_HEX=$bundle_hex"
  echo "-DKESTRUNE_PRODUCT_RELEASE_PUBLIC_KEY=$(base64 -w0 "$pub")"
}

cmd_bundle() {
  parse "engine version key url min-app-version out" "$@"
  required engine version key url out
  need zip openssl sha256sum od stat
  [[ "$opt_version" =~ ^[A-Za-z0-9+._-]{1,64}$ ]] || die "a bundle version is 1 to 64 letters, digits or +-._"
  [[ -z "$opt_min_app_version" || "$opt_min_app_version" =~ ^[A-Za-z0-9+._-]+$ ]] ||
    die "invalid --min-app-version"
  [[ -f "$opt_engine/server.js" ]] || die "$opt_engine has no server.js at its top; the launcher refuses such a bundle"
  mkdir -p "$opt_out"
  local archive
  archive="$(cd "$opt_out" && pwd)/$(file_name_of "$opt_url")"
  rm -f "$archive"
  # -X leaves out the extra fields (owner ids, time stamps) the launcher does not use.
  (cd "$opt_engine" && zip -q -r -X "$archive" . -x version)
  local sha256 signature size
  sha256=$(sha256sum "$archive" | cut -d' ' -f1)
  # Ed25519 over the whole archive (no digest first), written as hex.
  signature=$(openssl pkeyutl -sign -inkey "$opt_key" -rawin -in "$archive" | od -An -v -tx1 | tr -d ' \n')
  [[ ${#signature} -eq 128 ]] || die "$opt_key did not give an Ed25519 signature"
  size=$(stat -c %s "$archive")
  {
    printf '{\n  "version": %s,\n' "$(json_string "$opt_version")"
    [[ -z "$opt_min_app_version" ]] || printf '  "minAppVersion": %s,\n' "$(json_string "$opt_min_app_version")"
    printf '  "url": %s,\n  "sha256": "%s",\n  "signature": "%s",\n  "size": %s\n}\n' \
      "$(json_string "$opt_url")" "$sha256" "$signature" "$size"
  } >"$opt_out/manifest.json"
  echo "$archive"
  echo "$opt_out/manifest.json"
}

cmd_release() {
  parse "package version key url notes out" "$@"
  required package version key url out
  need tar gzip minisign base64 date
  local out=$opt_out
  [[ "$opt_version" =~ ^v*[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
    die "a release version is a semantic version (MAJOR.MINOR.PATCH[-pre][+build])"
  local package
  package=$(cd "$opt_package" && pwd) || die "no directory $opt_package"
  [[ -x "$package/Kestrune" ]] || die "$package has no Kestrune executable; the launcher refuses such an update"
  mkdir -p "$out"
  local archive
  archive="$(cd "$out" && pwd)/$(file_name_of "$opt_url")"
  rm -f "$archive" "$archive.minisig"
  # One top directory: the launcher puts it in place of its own install directory.
  tar -czf "$archive" --sort=name --owner=0 --group=0 --numeric-owner \
    -C "$(dirname "$package")" "$(basename "$package")"
  # The launcher refuses a signature whose trusted comment names another
  # version than the manifest announces.
  minisign -S -s "$opt_key" -m "$archive" -x "$archive.minisig" \
    -t "timestamp:$(date +%s)"$'\t'"file:$(basename "$archive")"$'\t'"version:$opt_version" </dev/null >/dev/null
  {
    printf '{\n  "version": %s,\n' "$(json_string "$opt_version")"
    [[ -z "$opt_notes" ]] || printf '  "notes": %s,\n' "$(json_string "$opt_notes")"
    printf '  "pub_date": "%s",\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    printf '  "platforms": {\n    "linux-x86_64": {\n      "url": %s,\n      "signature": "%s"\n    }\n  }\n}\n' \
      "$(json_string "$opt_url")" "$(base64 -w0 "$archive.minisig")"
  } >"$out/latest.json"
  echo "$archive"
  echo "$out/latest.json"
}

case "${1:-}" in
  keys | bundle | release)
    command=$1
    shift
    "cmd_$command" "$@"
    ;;
  -h | --help | help)
    usage
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
