// Update signatures: an update archive is checked against a signature text
// under a public-key text before it is installed.
//
// Both texts are base64 of a text file: the public key of two lines ("Ed" +
// key id + Ed25519 key), the signature of four ("Ed": signed over the
// archive, "ED": over its BLAKE2b-512 digest; a trusted comment and its
// global signature). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace shell {

// Whether a public-key text reads as one. Errors: "invalid public key: {}".
kestrune::Status check_public_key(std::string_view pubkey);

// Checks `data` against a signature text under a public-key text, then the
// version named in the trusted comment, if any, against `version` (both as
// semantic versions without leading "v", or else as written). Errors:
// "invalid public key: {}", "invalid signature: {}" (a malformed text), "the
// signature's key id {} does not match the public key's {}", "the update's
// signature does not verify", "the trusted comment's signature does not
// verify", "The update was signed for version {} but the update endpoint
// announced version {}. The endpoint response may have been tampered with to
// force installing a different release."
kestrune::Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                  std::string_view pubkey, std::string_view version);

}  // namespace shell
