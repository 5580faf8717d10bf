// The crypto module checks the signatures (Ed25519, BLAKE2b-512, base64).
#include "shell/signature.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "shell/context.h"

namespace shell {

using kestrune::bytes_of;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace crypto = kestrune::crypto;

namespace {

// The lines of a base64 text file; a carriage return before a line feed is dropped.
std::optional<std::vector<std::string>> decode_lines(std::string_view text) {
  // The whole file is one base64 text whose decoded form holds the lines.
  auto decoded = crypto::from_base64(text);
  if (!decoded) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : kestrune::split_lines(*decoded)) lines.emplace_back(line);
  return lines;
}

// Ids are compared byte for byte between key and signature.
constexpr std::size_t KEY_ID_BYTES = 8;

struct PublicKey {
  std::string key_id{};
  std::string key{};  // 32 bytes
};

Result<PublicKey> read_public_key(std::string_view text) {
  auto lines = decode_lines(text);
  if (!lines) return fail("invalid public key: not base64");
  if (lines->size() < 2) return fail("invalid public key: missing the key line");
  auto bytes = crypto::from_base64((*lines)[1]);
  if (!bytes) return fail("invalid public key: the key line is not base64");
  if (bytes->size() != 2 + KEY_ID_BYTES + 32)
    return fail("invalid public key: expected 42 bytes, got {}", bytes->size());
  // Only "Ed" and "ED" are accepted, matching the two signature kinds.
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return fail("invalid public key: unknown algorithm");
  return PublicKey{bytes->substr(2, KEY_ID_BYTES), bytes->substr(2 + KEY_ID_BYTES)};
}

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest
  std::string key_id{};
  std::string signature{};  // 64 bytes
  std::string trusted_comment{};
  std::string global_signature{};  // 64 bytes
};

Result<Signature> read_signature(std::string_view text) {
  constexpr std::string_view TRUSTED = "trusted comment: ";
  auto lines = decode_lines(text);
  if (!lines) return fail("invalid signature: not base64");
  if (lines->size() < 4) return fail("invalid signature: expected 4 lines, got {}", lines->size());
  auto bytes = crypto::from_base64((*lines)[1]);
  if (!bytes) return fail("invalid signature: the signature line is not base64");
  if (bytes->size() != 2 + KEY_ID_BYTES + 64)
    return fail("invalid signature: expected 74 bytes, got {}", bytes->size());
  // "ED" marks a signature over the BLAKE2b-512 digest, "Ed" one over the raw data.
  std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("invalid signature: unknown algorithm");
  if (!(*lines)[2].starts_with(TRUSTED)) return fail("invalid signature: no trusted comment");
  auto global = crypto::from_base64((*lines)[3]);
  if (!global || global->size() != 64) return fail("invalid signature: the global signature is not 64 bytes of base64");
  return Signature{
      .prehashed = algorithm == "ED",
      .key_id = bytes->substr(2, KEY_ID_BYTES),
      .signature = bytes->substr(2 + KEY_ID_BYTES),
      .trusted_comment = (*lines)[2].substr(TRUSTED.size()),
      .global_signature = std::move(*global),
  };
}

// As the signing tool prints key ids: the little-endian number in hex.
std::string key_id_text(std::string_view id) {
  // Bytes are printed last first: id bytes 01 02 ... 08 give "0807060504030201".
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", static_cast<unsigned char>(*it));
  return text;
}

// Both compare as semantic versions without leading "v", or else as written.
bool same_version(std::string_view signed_version, std::string_view announced) {
  // "v1.2.0" and "1.2.0" compare equal; if either side does not parse, the raw texts must match
  // exactly.
  auto a = parse_semantic_version(without_leading_v(signed_version));
  auto b = parse_semantic_version(without_leading_v(announced));
  if (a && b) return *a == *b;
  return signed_version == announced;
}

}  // namespace

// Parses the key only to report a bad format; the parsed key is dropped.
Status check_public_key(std::string_view pubkey) {
  TRY(read_public_key(pubkey));
  return kestrune::ok();
}

Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                        std::string_view pubkey_text, std::string_view version) {
  TRY_ASSIGN(PublicKey key, read_public_key(pubkey_text));
  TRY_ASSIGN(Signature signature, read_signature(signature_text));
  // A key-id mismatch fails before any cryptographic check, naming both ids.
  if (signature.key_id != key.key_id)
    return fail("the signature's key id {} does not match the public key's {}", key_id_text(signature.key_id),
                key_id_text(key.key_id));
  std::array<std::uint8_t, 64> digest{};
  std::span<const std::uint8_t> message = data;
  // The digest lives in this scope, so `message` stays valid through the verify call below.
  if (signature.prehashed) {
    digest = crypto::blake2b512(data);
    message = digest;
  }
  if (!crypto::ed25519_verify(message, bytes_of(key.key), bytes_of(signature.signature)))
    return fail("the update's signature does not verify");
  // The global signature covers the raw signature bytes followed by the comment, so the comment
  // cannot be moved onto another signature.
  const std::string comment = signature.signature + signature.trusted_comment;
  if (!crypto::ed25519_verify(bytes_of(comment), bytes_of(key.key), bytes_of(signature.global_signature)))
    return fail("the trusted comment's signature does not verify");
  // Tab-separated fields: in "file:app.tar.gz\tversion:1.2.0" only the second is tested. A comment
  // with no version field passes.
  std::string_view rest = signature.trusted_comment;
  while (true) {
    std::string_view field = rest.substr(0, rest.find('\t'));
    if (field.starts_with("version:")) {
      std::string_view signed_version = field.substr(std::string_view("version:").size());
      if (!same_version(signed_version, version))
        return fail(
            "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
            "response may have been tampered with to force installing a different release.",
            signed_version, version);
    }
    // The last field has no tab after it, so its length equals what remains.
    if (field.size() == rest.size()) break;
    rest.remove_prefix(field.size() + 1);
  }
  return kestrune::ok();
}

}  // namespace shell
