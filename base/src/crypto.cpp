/*
 * Hex and base64 conversion, BLAKE2b-512 and SHA-256 digests, and Ed25519 verification over
 * OpenSSL, brought together by verify_bundle, which checks an archive against an expected SHA-256
 * and a hex signature under a hex public key. The key is hex-decoded and checked to be a curve
 * point with BIGNUM arithmetic before OpenSSL sees it, and the signature is decoded to 64 bytes.
 * For archives of 1 MiB or more the signature check runs on a second thread while this one hashes.
 * Errors come in a fixed order: digest, then key, then signature, then the verification itself.
 */
#include "base/crypto.h"

#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace kestrune::crypto {
namespace {

// Raw Ed25519 sizes: a public key is 32 bytes and a signature 64.
constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;
// Below this size a second thread costs more than it saves.
constexpr std::size_t PARALLEL_MIN_BYTES = 1 << 20;

using PublicKey = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;
using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;

// Adapts an OpenSSL free function to a unique_ptr deleter, so each handle below is freed by its
// own function on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// ASCII-only lowercasing, other bytes unchanged, so an expected digest in upper-case hex still
// equals to_hex's lower-case output.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of one hex digit of either case, or -1 for any other character; from_hex rejects input
// on that -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The oldest error OpenSSL queued on this thread, or `fallback`; the queue
// is left empty so a later failure is not blamed on this one.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // ERR_error_string_n cuts a longer message to fit and always terminates it.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// RFC 8032 §5.1.3 point decoding, which OpenSSL only does inside
// verification, where a bad key and a bad signature look the same.
// x² = (y² − 1) / (d·y² + 1) mod p must have a root, y must be below p, and
// x = 0 must not come with the sign bit set.
bool decodes_to_point(const PublicKey& key) {
  // A copy, so the sign bit can be cleared without touching the caller's key: the top bit of the
  // last byte is x's sign, and the remaining 255 bits are y, little-endian.
  std::array<std::uint8_t, PUBLIC_KEY_BYTES> y_bytes = key;
  bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  // Every BN_CTX_get after BN_CTX_start is released by the BN_CTX_end below; once one get fails
  // the later ones return null too, so testing x2, the last, covers all eight.
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  bool decoded = false;
  // p = 2^255 − 19; d = −121665 / 121666 mod p.
  bool computed = x2 && BN_set_bit(p, 255) && BN_sub_word(p, 19) && BN_set_word(t, 121666) &&
                  BN_mod_inverse(d, t, p, ctx.get()) && BN_mul_word(d, 121665) && BN_mod(d, d, p, ctx.get()) &&
                  BN_sub(d, p, d) && BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y);
  // BN_cmp rejects a y at or above p, a non-canonical encoding; then u = y² − 1, v = d·y² + 1 and
  // x2 = u·v⁻¹. Any failing step leaves `decoded` false.
  if (computed && BN_cmp(y, p) < 0 && BN_mod_sqr(y2, y, p, ctx.get()) && BN_sub(u, y2, BN_value_one()) &&
      BN_mod(u, u, p, ctx.get()) && BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) &&
      BN_mod_inverse(t, v, p, ctx.get()) && BN_mod_mul(x2, u, t, p, ctx.get())) {
    // x² = 0 means x = 0, which has no negative form, so a set sign bit cannot be honoured.
    if (BN_is_zero(x2)) {
      decoded = !x_sign;
    } else {
      // Only whether a root exists matters; the root itself is discarded into t.
      decoded = BN_mod_sqrt(t, x2, p, ctx.get()) != nullptr;
    }
  }
  BN_CTX_end(ctx.get());
  ERR_clear_error();  // BN_mod_sqrt queues "not a square"
  return decoded;
}

// The hex is taken as is, without trimming; fails on bad hex, a length other than 32 bytes, or a y
// that gives no curve point.
Result<PublicKey> decode_public_key(std::string_view key_hex) {
  auto bytes = from_hex(key_hex);
  if (!bytes) return fail("Invalid embedded public key: {}", bytes.error());
  if (bytes->size() != PUBLIC_KEY_BYTES) return fail("Embedded public key must be 32 bytes");
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!decodes_to_point(key)) return fail("Invalid Ed25519 public key: point decompression failed");
  return key;
}

// Surrounding white space, such as a signature file's final newline, is trimmed first; only the
// length is checked, not the content.
Result<Signature> decode_signature(std::string_view signature_hex) {
  auto bytes = from_hex(trim_ascii_space(signature_hex));
  if (!bytes) return fail("Invalid signature hex: {}", bytes.error());
  if (bytes->size() != SIGNATURE_BYTES) return fail("Signature must be 64 bytes");
  Signature signature;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

}  // namespace

// Two lower-case digits per byte, high nibble first: 0xA5 becomes "a5".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xf]);
  }
  return out;
}

// The whole input is checked before anything is allocated, and the first bad character is named
// with its position, as itself when printable, else as \x escaped hex: "0g" fails with "invalid
// character 'g' at position 1". Empty input gives an empty vector.
Result<std::vector<std::uint8_t>> from_hex(std::string_view digits) {
  if (digits.size() % 2 != 0) return fail("odd number of digits");
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0) {
      auto c = static_cast<unsigned char>(digits[i]);
      if (c >= 0x20 && c < 0x7f) return fail("invalid character '{}' at position {}", digits[i], i);
      return fail("invalid character '\\x{:02x}' at position {}", c, i);
    }
  }
  std::vector<std::uint8_t> out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return out;
}

// EVP_DecodeBlock writes 3 bytes for every 4 characters and returns a negative length on
// characters outside the alphabet. With 8 characters ending in "==", it reports 6 bytes and the
// result keeps 4.
std::optional<std::string> from_base64(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // The block decoder counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
  return digest;
}

// Ed25519 signs the message itself, so the verifier takes no digest type and checks in one call.
// Any result other than 1, a mismatch or an error, fails with OpenSSL's queued text or the
// fallback.
Status ed25519_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> public_key,
                      std::span<const std::uint8_t> signature) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return fail("Invalid Ed25519 public key: {}", openssl_error("key not accepted"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail("Ed25519 verification failed: {}", openssl_error("verifier not available"));
  }
  int verified = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  if (verified != 1) return fail("Ed25519 verification failed: {}", openssl_error("signature does not match"));
  return ok();
}

// The digest as 64 lower-case hex digits, the form the expected text is compared in.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex(digest);
}

Status verify_bundle(std::span<const std::uint8_t> archive, std::string_view expected_sha256,
                     std::string_view signature_hex, std::string_view public_key_hex) {
  // Key and signature are decoded first because that is cheap and only a
  // well-formed pair is worth verifying; their errors still come after the
  // digest's. The signature check of a large archive runs beside the digest.
  Result<PublicKey> key = decode_public_key(public_key_hex);
  // Both decodings run before any work, and their errors are kept rather than returned, so a
  // digest mismatch is still reported first.
  Result<Signature> signature = decode_signature(signature_hex);
  std::optional<Status> verified;
  std::thread verifier;
  if (key && signature && archive.size() >= PARALLEL_MIN_BYTES) {
    try {
      // The thread uses archive, key, signature and verified from this frame by reference; it
      // starts only when both decodings succeeded.
      verifier = std::thread([&] { verified = ed25519_verify(archive, *key, *signature); });
    } catch (const std::system_error&) {
      // No second thread: verify after the digest on this one.
    }
  }
  std::string digest = sha256_hex(archive);
  // The join must come before any return: a joinable std::thread that is destroyed calls
  // std::terminate, and the thread writes `verified` here.
  if (verifier.joinable()) verifier.join();

  // The expected value is trimmed and lowercased, so "AB12…\n" matches the digest "ab12…".
  if (lower(trim_ascii_space(expected_sha256)) != digest) {
    return fail("SHA-256 mismatch (expected {}, got {})", expected_sha256, digest);
  }
  TRY(key);
  TRY(signature);
  // Still empty when no thread ran, for a small archive or a failed thread creation, so the check
  // runs here after the digest.
  if (!verified) verified = ed25519_verify(archive, *key, *signature);
  return *verified;
}

}  // namespace kestrune::crypto
