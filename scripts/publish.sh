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
      file, the seed's record, and .git directories are left out) into
      DIR/<file name of URL>, and
      writes DIR/manifest.json with its version, URL, SHA-256,
      Ed25519 signature and size. Upload both to the bundle server: the
      archive at URL, the manifest at <bundle server>/manifest.json.

  publish.sh release --package DIR --version VERSION --key RELEASE.key --url URL
                     [--notes TEXT] --out DIR
      Packs the launcher's install directory (the built package/Kestrune, with
      the Kestrune executable at its top; build it with project(VERSION) set
      to VERSION: a package whose "version" file names another version is
      refused) into DIR/<file name of URL>, a gzip'd tar of that one
      directory, signs it with minisign (the trusted comment names the
      version), and writes DIR/latest.json, the release manifest. Upload the
      archive at URL and latest.json at the release endpoint.

  bundle and release check every value before they write anything, and
  write their files whole: a refused or failed run leaves none of them.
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

# The helpers below set the variable named by their first argument instead
# of printing: a die inside $(...) would end only that subshell, and the
# command would go on to write what it refused.

# json_string VAR TEXT OPTION: VAR is the JSON string literal of TEXT; other
# control characters than tab, CR and LF are refused.
json_string() {
  local _text=$2
  [[ "$_text" != *[$'\x01'-$'\x08'$'\x0b'$'\x0c'$'\x0e'-$'\x1f'$'\x7f']* ]] || die "control character in $3"
  _text=${_text//\\/\\\\}
  _text=${_text//\"/\\\"}
  _text=${_text//$'\n'/\\n}
  _text=${_text//$'\r'/\\r}
  _text=${_text//$'\t'/\\t}
  printf -v "$1" '"%s"' "$_text"
}

# file_name_of VAR URL: VAR is the address's last path part, the archive's
# file name. An address holds no control character at all: a tab would also
# split the release signature's trusted comment, which names the file.
file_name_of() {
  [[ "$2" != *[[:cntrl:]]* ]] || die "control character in --url"
  local _name=${2%%[?#]*}
  _name=${_name##*/}
  [[ -n "$_name" && "$_name" != . && "$_name" != .. ]] || die "the URL $2 does not end in a file name"
  printf -v "$1" '%s' "$_name"
}

# make_work_dir VAR OUT: VAR is a fresh directory inside OUT (absolute),
# removed when the script ends. Files are made there and renamed into OUT
# only once all of them are complete.
make_work_dir() {
  mkdir -p "$2"
  WORK_DIR=$(mktemp -d "$(cd "$2" && pwd)/.publish.XXXXXX")
  trap 'rm -rf "$WORK_DIR"' EXIT
  printf -v "$1" '%s' "$WORK_DIR"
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
  need zip openssl sha256sum od stat mktemp
  [[ "$opt_version" =~ ^[A-Za-z0-9+._-]{1,64}$ ]] || die "a bundle version is 1 to 64 letters, digits or +-._"
  [[ -z "$opt_min_app_version" || "$opt_min_app_version" =~ ^[A-Za-z0-9+._-]+$ ]] ||
    die "invalid --min-app-version"
  [[ -f "$opt_engine/server.js" ]] || die "$opt_engine has no server.js at its top; the launcher refuses such a bundle"
  local version min_app_version="" url name
  json_string version "$opt_version" --version
  [[ -z "$opt_min_app_version" ]] || json_string min_app_version "$opt_min_app_version" --min-app-version
  file_name_of name "$opt_url"
  json_string url "$opt_url" --url
  local work
  make_work_dir work "$opt_out"
  # -X leaves out the extra fields (owner ids, time stamps) the launcher does not use.
  (cd "$opt_engine" && zip -q -r -X "$work/$name" . -x version .git '.git/*' '*/.git' '*/.git/*')
  local sha256 signature size
  sha256=$(sha256sum "$work/$name" | cut -d' ' -f1)
  # Ed25519 over the whole archive (no digest first), written as hex.
  signature=$(openssl pkeyutl -sign -inkey "$opt_key" -rawin -in "$work/$name" | od -An -v -tx1 | tr -d ' \n')
  [[ ${#signature} -eq 128 ]] || die "$opt_key did not give an Ed25519 signature"
  size=$(stat -c %s "$work/$name")
  {
    printf '{\n  "version": %s,\n' "$version"
    [[ -z "$min_app_version" ]] || printf '  "minAppVersion": %s,\n' "$min_app_version"
    printf '  "url": %s,\n  "sha256": "%s",\n  "signature": "%s",\n  "size": %s\n}\n' \
      "$url" "$sha256" "$signature" "$size"
  } >"$work/manifest.json"
  local out
  out=$(dirname "$work")
  # The manifest last: it names the archive.
  mv -f "$work/$name" "$out/$name"
  mv -f "$work/manifest.json" "$out/manifest.json"
  echo "$out/$name"
  echo "$opt_out/manifest.json"
}

cmd_release() {
  parse "package version key url notes out" "$@"
  required package version key url out
  need tar gzip minisign base64 date mktemp
  [[ "$opt_version" =~ ^v*[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
    die "a release version is a semantic version (MAJOR.MINOR.PATCH[-pre][+build])"
  local package
  package=$(cd "$opt_package" && pwd) || die "no directory $opt_package"
  [[ -x "$package/Kestrune" ]] || die "$package has no Kestrune executable; the launcher refuses such an update"
  # A launcher built as another version than announced would find the
  # release newer than itself at every start and install it again.
  [[ -f "$package/version" ]] || die "$package has no version file (the package build writes it)"
  local built announced=$opt_version
  built=$(<"$package/version")
  while [[ "$announced" == v* ]]; do announced=${announced#v}; done
  [[ "$built" == "$announced" ]] || die "$package is built as version $built, not $announced"
  local version notes="" url name
  json_string version "$opt_version" --version
  [[ -z "$opt_notes" ]] || json_string notes "$opt_notes" --notes
  file_name_of name "$opt_url"
  json_string url "$opt_url" --url
  local work
  make_work_dir work "$opt_out"
  # One top directory: the launcher puts it in place of its own install directory.
  tar -czf "$work/$name" --sort=name --owner=0 --group=0 --numeric-owner \
    -C "$(dirname "$package")" "$(basename "$package")"
  # The launcher refuses a signature whose trusted comment names another
  # version than the manifest announces.
  minisign -S -s "$opt_key" -m "$work/$name" -x "$work/$name.minisig" \
    -t "timestamp:$(date +%s)"$'\t'"file:$name"$'\t'"version:$opt_version" </dev/null >/dev/null
  local signature pub_date
  signature=$(base64 -w0 "$work/$name.minisig")
  pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  {
    printf '{\n  "version": %s,\n' "$version"
    [[ -z "$notes" ]] || printf '  "notes": %s,\n' "$notes"
    printf '  "pub_date": "%s",\n' "$pub_date"
    printf '  "platforms": {\n    "linux-x86_64": {\n      "url": %s,\n      "signature": "%s"\n    }\n  }\n}\n' \
      "$url" "$signature"
  } >"$work/latest.json"
  local out
  out=$(dirname "$work")
  # The manifest last: it names the archive and carries its signature.
  mv -f "$work/$name" "$out/$name"
  mv -f "$work/$name.minisig" "$out/$name.minisig"
  mv -f "$work/latest.json" "$out/latest.json"
  echo "$out/$name"
  echo "$opt_out/latest.json"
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
