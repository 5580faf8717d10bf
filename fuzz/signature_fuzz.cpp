// The signature and public-key texts of a launcher update and the trusted
// comment inside: the input is the signature text, or the signature text, a
// NUL and a public-key text.
#include "fuzz_support.h"
#include "shell/signature.h"

namespace {
// The test release key's public-key file, base64.
constexpr std::string_view PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjA1RDc2NzI1ODU3M0RCOApSV1M0UFZkWWNuWmQ4Q2E1NGJicVZQQnl6YkJM"
    "QUwydjdzWHhveXZVYTJ3MlVhOCs5VFFtZm9Qago=";
constexpr std::string_view SIGNED = "Kestrune 1.0.3\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  auto input = fuzz::text(data, size);
  auto cut = input.find('\0');
  std::string_view signature = input.substr(0, cut);
  std::string_view pubkey = cut == std::string_view::npos ? PUBKEY : input.substr(cut + 1);
  auto verified = shell::verify_signature({reinterpret_cast<const std::uint8_t*>(SIGNED.data()), SIGNED.size()},
                                          signature, pubkey, "1.0.3");
  if (!verified &&
      !fuzz::known_error(verified.error(),
                         {"invalid public key: ", "invalid signature: ", "the signature's key id ",
                          "the update's signature does not verify", "the trusted comment's signature does not verify",
                          "The update was signed for version "}))
    fuzz::fault("signature: unexpected error {}", verified.error());
  return 0;
}
