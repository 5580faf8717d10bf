// The single-instance hand-over message from a later launch: what decodes
// encodes back to a message that decodes the same.
#include "fuzz_support.h"
#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto handoff = shell::decode_handoff(kestrune::fuzz::text(data, size));
  if (!handoff) {
    if (handoff.error() != "malformed hand-over message") kestrune::fuzz::fault("hand-over: {}", handoff.error());
    return 0;
  }
  auto again = shell::decode_handoff(shell::encode_handoff(*handoff));
  if (!again || *again != *handoff) kestrune::fuzz::fault("hand-over does not survive encode and decode");
  return 0;
}
