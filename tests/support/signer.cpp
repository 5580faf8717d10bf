/*
 * Wraps an OpenSSL Ed25519 private key behind a private Key type, so the header needs no OpenSSL
 * declarations. Each of the three factories (a PEM file, the fixed bundle test key, a freshly
 * generated key) builds a Key and hands it to the private constructor. Every later signing or
 * public-key call reads that one EVP_PKEY. Results come back as lowercase hex through a single
 * helper. Any OpenSSL failure prints to stderr and aborts instead of returning an error, so a
 * broken fixture stops the whole test binary.
 */
#include "support/signer.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/text.h"

namespace kestrune::testing {
namespace {

// %.*s prints exactly the view's bytes, so the message needs no terminating NUL.
[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "signer: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Two digits per byte, high nibble first: the byte 0xA7 becomes "a7" through DIGITS[10] and
// DIGITS[7].
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xf]);
  }
  return out;
}

}  // namespace

struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defined in this file because Key is incomplete in the header; a moved-from Signer holds a null
// key_ and must not be used to sign.
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

Signer Signer::test_key() {
  return from_pem(std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/keys/bundle_test.pem");
}

Signer Signer::from_pem(const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) die("cannot open " + path.string());
  auto key = std::make_unique<Key>();
  // No password callback is passed; the file is closed before the result is checked, so the handle
  // is released on both outcomes.
  key->pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // Rejects a readable PEM of any other algorithm, such as an RSA key.
  if (!key->pkey || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) die("not an Ed25519 key: " + path.string());
  return Signer(std::move(key));
}

Signer Signer::generate() {
  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key->pkey) die("cannot generate a key");
  return Signer(std::move(key));
}

std::string Signer::sign_hex(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the context is set up with no digest and the whole message is
  // signed in one EVP_DigestSign call; the 64-byte buffer gives 128 hex digits.
  bool signed_ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                   EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signed_ok) die("signing failed");
  return hex(signature);
}

std::string Signer::sign_hex(std::string_view message) const { return sign_hex(bytes_of(message)); }

std::string Signer::public_key_hex() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length) != 1) die("no public key");
  return hex(raw);
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
  return hex(digest);
}

std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }

}  // namespace kestrune::testing
