// Ed25519 signing for tests and tools: signs archives the way the bundle
// server does, with the test key (tests/keys/bundle_test.pem, whose public
// half is the test build's bundle public key) or with a fresh key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::testing {

class Signer {
 public:
  // The bundle test key; aborts when it cannot be read.
  static Signer test_key();
  // An Ed25519 private key from a PEM file; aborts when it cannot be read.
  static Signer from_pem(const std::filesystem::path& path);
  // A fresh random key.
  static Signer generate();

  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  // The 64-byte signature of the whole message, as 128 lowercase hex digits.
  std::string sign_hex(std::span<const std::uint8_t> message) const;
  std::string sign_hex(std::string_view message) const;
  // The 32-byte public key as 64 lowercase hex digits.
  std::string public_key_hex() const;

 private:
  struct Key;
  explicit Signer(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

}  // namespace kestrune::testing
