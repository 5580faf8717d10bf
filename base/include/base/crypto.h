// crypto: the authenticity checks of downloads (OpenSSL 3): the engine
// bundle's SHA-256 digest and Ed25519 signature over the whole archive, the
// Ed25519 check and BLAKE2b-512 digest that launcher updates are signed
// with, and the hexadecimal and base64 codecs keys and signatures come in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// Decodes padded base64 once surrounding white space is dropped; none for a
// text that is not base64.
std::optional<std::string> from_base64(std::string_view text);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The BLAKE2b-512 digest of `bytes`.
std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> bytes);

// Checks an Ed25519 signature of `message` under a raw public key (32
// bytes). Fails with "Invalid Ed25519 public key: {}" when OpenSSL does not
// take the key, else "Ed25519 verification failed: {}" (a signature that is
// not 64 bytes never verifies).
Status ed25519_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> public_key,
                      std::span<const std::uint8_t> signature);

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
