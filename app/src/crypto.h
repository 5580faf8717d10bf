// crypto: the authenticity check of downloaded engine bundles (SHA-256
// digest and Ed25519 signature over the whole archive, OpenSSL 3) and the
// hexadecimal codec it reads keys and signatures with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::crypto {

// Lowercase hexadecimal of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal digits of either case. Fails with
// "odd number of digits", else "invalid character '{}' at position {}"
// (a character outside printable ASCII shown as '\xHH').
Result<std::vector<std::uint8_t>> from_hex(std::string_view digits);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Checks a bundle archive against the manifest's "sha256" and "signature"
// under `public_key_hex`, the bundle server's Ed25519 key as hexadecimal
// digits (the build's bundle key). The checks and their failures, in
// this order (the first failing one is reported):
//   "SHA-256 mismatch (expected {}, got {})" — the expected digest exactly as
//       given, then the computed one; the comparison ignores surrounding
//       white space and case;
//   "Invalid embedded public key: {}", "Embedded public key must be 32 bytes",
//   "Invalid Ed25519 public key: {}" — the key does not decode to a point;
//   "Invalid signature hex: {}", "Signature must be 64 bytes" — the signature
//       is trimmed of surrounding white space before it is decoded;
//   "Ed25519 verification failed: {}" — the signature over the whole archive
//       does not verify.
// Large archives are hashed and verified on two threads at once.
Status verify_bundle(std::span<const std::uint8_t> archive, std::string_view expected_sha256,
                     std::string_view signature_hex, std::string_view public_key_hex);

}  // namespace kestrune::crypto
