// A page-bridge request as the relay hands it to native code.
#include "fuzz_support.h"
#include "shell/page_scripts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = shell::parse_bridge_request(kestrune::fuzz::text(data, size));
  if (!request && !request.error().starts_with("malformed bridge message: "))
    kestrune::fuzz::fault("bridge request: unexpected error {}", request.error());
  if (request) (void)shell::bridge_reply(request->id, request->args);
  return 0;
}
