// The listener tool's output: one process id per line.
#include "api_bridge.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pids = kestrune::api_bridge::parse_listeners(kestrune::fuzz::text(data, size));
  if (pids.size() > size) kestrune::fuzz::fault("more process ids than bytes");
  return 0;
}
