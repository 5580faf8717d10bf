// The engine's health reply, as the supervisor reads the body.
#include "api_bridge.h"
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  auto body = json::parse(fuzz::text(data, size));
  if (body) (void)api_bridge::read_health(*body);
  return 0;
}
