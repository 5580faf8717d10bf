/*
 * Tests bundle verification and its helpers. verify_bundle first compares the archive's SHA-256
 * with the expected hex digest, then decodes and checks the public key, then the signature, and
 * then runs Ed25519 verification, reporting only the first failing check. Signed makes a fresh key
 * and a signed archive so that each case can change one input. Hex, SHA-256, BLAKE2b-512, base64
 * and raw ed25519_verify are checked directly.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "build_constants.h"
#include "support/signer.h"

namespace kestrune::crypto {
namespace {

using kestrune::bytes_of;
using testing::Signer;

// Builds upper-case variants of digests and signatures.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Used only on hex literals and vector data; value() takes the bytes without checking for an
// error.
std::vector<std::uint8_t> decode(std::string_view hex) { return from_hex(hex).value(); }

// An archive signed with a fresh key, with its manifest values.
struct Signed {
  Signer signer = Signer::generate();
  std::string archive;
  // Members are initialised in declaration order, so archive, which the constructor sets, exists
  // before sha256, signature and key read it. Moving archive below them would have them read an
  // unconstructed string.
  std::string sha256 = testing::sha256_hex(archive);
  std::string signature = signer.sign_hex(archive);
  std::string key = signer.public_key_hex();

  explicit Signed(std::string content) : archive(std::move(content)) {}
  // Verifies the stored archive with caller-chosen digest, signature and key, so each case can
  // change one of them.
  Status verify(std::string_view digest, std::string_view signature_hex, std::string_view key_hex) const {
    return verify_bundle(bytes_of(archive), digest, signature_hex, key_hex);
  }
};

TEST(VerifyBundle, TheBuildKeyVerifiesTheTestKeysSignature) {
  Signer signer = Signer::test_key();
  // The test signer's public key equals the build's bundle key, so the build key accepts
  // signatures the test signer makes.
  ASSERT_EQ(signer.public_key_hex(), build::CONSTANTS.bundle_public_key_hex);
  std::string archive = "PK\x03\x04 an archive";
  EXPECT_TRUE(verify_bundle(bytes_of(archive), testing::sha256_hex(archive), signer.sign_hex(archive),
                            build::CONSTANTS.bundle_public_key_hex));
}

// The digest is trimmed and compared without regard to case, but an error shows the expected text
// exactly as given, blanks included, next to the lower-case computed digest. 64 'a's is a
// well-formed but wrong digest, while the 63-digit and empty texts test bad lengths.
TEST(VerifyBundle, DigestIsComparedTrimmedAndCaseInsensitively) {
  Signed s("bundle bytes");
  std::string computed = s.sha256;
  struct Case {
    std::string expected;
    std::string error;  // empty: verifies
  } cases[] = {
      {computed, ""},
      {"  " + upper(computed) + "\n\t", ""},
      {" " + upper(std::string(64, 'a')) + " ",
       fmt::format("SHA-256 mismatch (expected  {} , got {})", upper(std::string(64, 'a')), computed)},
      {computed.substr(1), fmt::format("SHA-256 mismatch (expected {}, got {})", computed.substr(1), computed)},
      {"", fmt::format("SHA-256 mismatch (expected , got {})", computed)},
  };
  for (const auto& c : cases) {
    Status status = s.verify(c.expected, s.signature, s.key);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.expected << ": " << status.error();
    } else {
      EXPECT_EQ(status.error(), c.error);
    }
  }
}

// The key is checked in full, from its hex through its length to point decompression, before the
// signature is parsed. The signature is checked for hex, then length, then the verification
// itself. An empty signature is reported by its length, and a non-printable character shows up in
// its escaped form.
TEST(VerifyBundle, KeyAndSignatureErrorsInOrder) {
  Signed s("bundle bytes");
  std::string good_key = s.key;
  std::string good_sig = s.signature;
  std::string not_a_point = "02" + std::string(62, '0');             // y = 2 has no x
  std::string y_is_p = "ed" + std::string(60, 'f') + "7f";           // y = 2^255 - 19, not canonical
  std::string zero_x_negative = "01" + std::string(60, '0') + "80";  // y = 1 gives x = 0; sign bit set
  struct Case {
    std::string digest, signature, key, error;
  } cases[] = {
      {s.sha256, good_sig, "zz" + good_key.substr(2),
       "Invalid embedded public key: invalid character 'z' at position 0"},
      {s.sha256, good_sig, good_key.substr(1), "Invalid embedded public key: odd number of digits"},
      {s.sha256, good_sig, good_key.substr(2), "Embedded public key must be 32 bytes"},
      {s.sha256, good_sig, good_key + "00", "Embedded public key must be 32 bytes"},
      {s.sha256, good_sig, not_a_point, "Invalid Ed25519 public key: point decompression failed"},
      {s.sha256, good_sig, y_is_p, "Invalid Ed25519 public key: point decompression failed"},
      {s.sha256, good_sig, zero_x_negative, "Invalid Ed25519 public key: point decompression failed"},
      {s.sha256, good_sig.substr(1), good_key, "Invalid signature hex: odd number of digits"},
      {s.sha256, good_sig.substr(2), good_key, "Signature must be 64 bytes"},
      {s.sha256, good_sig + "00", good_key, "Signature must be 64 bytes"},
      {s.sha256, "", good_key, "Signature must be 64 bytes"},
      {s.sha256, "abcx" + good_sig.substr(4), good_key, "Invalid signature hex: invalid character 'x' at position 3"},
      {s.sha256, "a\x01" + good_sig.substr(2), good_key,
       "Invalid signature hex: invalid character '\\x01' at position 1"},
      {s.sha256, std::string(128, '0'), good_key, "Ed25519 verification failed: signature does not match"},
      // The first failing check wins.
      {"00", "x", "x", fmt::format("SHA-256 mismatch (expected 00, got {})", s.sha256)},
      {s.sha256, "x", "x", "Invalid embedded public key: odd number of digits"},
      {s.sha256, "x", not_a_point, "Invalid Ed25519 public key: point decompression failed"},
  };
  for (const auto& c : cases) {
    // Every case is expected to fail, so error() is read directly.
    EXPECT_EQ(s.verify(c.digest, c.signature, c.key).error(), c.error) << c.signature << " / " << c.key;
  }
  // Blanks around the signature and upper-case digits are accepted.
  EXPECT_TRUE(s.verify(s.sha256, " \n" + upper(good_sig) + "\t ", good_key));
}

TEST(VerifyBundle, AlteredArchive) {
  // Small archives verify on one thread, large ones on two; both must agree.
  for (std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
    Signed s(std::string(size, 'z'));
    ASSERT_TRUE(s.verify(s.sha256, s.signature, s.key)) << size;
    std::string altered = s.archive;
    // Flips one bit in the middle, at byte 500 or byte 1572864. With the old digest the hash check
    // fails first; with the new digest the signature check fails.
    altered[size / 2] ^= 1;
    std::string altered_sha = testing::sha256_hex(altered);
    EXPECT_EQ(verify_bundle(bytes_of(altered), s.sha256, s.signature, s.key).error(),
              fmt::format("SHA-256 mismatch (expected {}, got {})", s.sha256, altered_sha));
    EXPECT_EQ(verify_bundle(bytes_of(altered), altered_sha, s.signature, s.key).error(),
              "Ed25519 verification failed: signature does not match");
    // Another key's signature over the same bytes.
    EXPECT_EQ(s.verify(s.sha256, s.signature, Signer::generate().public_key_hex()).error(),
              "Ed25519 verification failed: signature does not match");
  }
}

// Verification alone, through the public entry point: the digest is made to
// match so only the signature decides.
Status verify_signature(const std::vector<std::uint8_t>& message, std::string_view signature_hex,
                        std::string_view key_hex) {
  // Hashes the message itself so the digest check always passes.
  return verify_bundle(message, testing::sha256_hex(message), signature_hex, key_hex);
}

TEST(VerifyBundle, Rfc8032TestVectors) {
  struct Case {
    std::string_view key, message, signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    // The first vector has an empty message, and decode("") gives an empty vector.
    std::vector<std::uint8_t> message = decode(c.message);
    Status status = verify_signature(message, c.signature, c.key);
    EXPECT_TRUE(status) << c.key << ": " << status.error();
    // One extra byte changes the signed message, so the same signature must no longer verify.
    message.push_back(0);
    EXPECT_FALSE(verify_signature(message, c.signature, c.key)) << c.key;
  }
}

TEST(VerifyBundle, WycheproofVectors) {
  // Reads the vector file from the test data directory and fails if it is absent.
  auto text = read_whole_file(KESTRUNE_TESTDATA_DIR "/wycheproof/ed25519_test.json");
  ASSERT_TRUE(text) << "missing Wycheproof vectors: " << text.error();
  auto document = json::parse(*text);
  ASSERT_TRUE(document) << document.error();
  int valid = 0, invalid = 0;
  for (const auto& group : (*document)["testGroups"]) {
    // Each group shares one public key across its tests.
    std::string key = group["publicKey"]["pk"];
    for (const auto& test : group["tests"]) {
      std::string result = test["result"];
      Status status = verify_signature(decode(test["msg"].get<std::string>()), test["sig"].get<std::string>(), key);
      // Only "valid" must verify; every other result must fail. The counts fail the test if more
      // or fewer vectors were read.
      if (result == "valid") {
        ++valid;
        EXPECT_TRUE(status) << "tcId " << test["tcId"] << ": " << status.error();
      } else {
        ++invalid;
        EXPECT_FALSE(status) << "tcId " << test["tcId"] << " (" << test["comment"] << ") verified";
      }
    }
  }
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(invalid, 63);
}

TEST(Hex, RoundTripAndDigests) {
  std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  // to_hex writes lower case, and from_hex accepts mixed case and returns an empty vector for
  // empty text.
  EXPECT_EQ(to_hex(bytes), "007f80ff0a");
  EXPECT_EQ(from_hex("007F80ff0A"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  // Fixed expected digests of "abc".
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(blake2b512(bytes_of("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Surrounding whitespace is ignored and padding is required: "Zm9", with 3 characters, is
// rejected, as is '!'. "AAA=" decodes to two zero bytes, and empty text gives an empty string, not
// nullopt.
TEST(Base64, PaddedTextWithSurroundingWhiteSpace) {
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {" \tZm9vYg==\r\n", "foob"},
      {"AAA=", std::string(2, '\0')},
      {"Zm9", std::nullopt},
      {"Zm9v!A==", std::nullopt},
  };
  // An expected nullopt means decoding must fail.
  for (const Case& c : cases) EXPECT_EQ(from_base64(c.text), c.expected) << c.text;
}

// The raw check: a key or signature of the wrong length never verifies.
TEST(Ed25519, RawKeyAndSignature) {
  // The same key and signature as the first vector in Rfc8032TestVectors, whose message is empty.
  const auto key = decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = decode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const std::span<const std::uint8_t> empty;
  EXPECT_TRUE(ed25519_verify(empty, key, signature));
  EXPECT_EQ(ed25519_verify(bytes_of("x"), key, signature).error(),
            "Ed25519 verification failed: signature does not match");
  // Only failure is checked for the 31-byte key and the 63-byte signature, not the error text.
  EXPECT_FALSE(ed25519_verify(empty, std::span(key).first(31), signature));
  EXPECT_FALSE(ed25519_verify(empty, key, std::span(signature).first(63)));
}

}  // namespace
}  // namespace kestrune::crypto
