// The kernel's TCP tables, as /proc/net/tcp and tcp6 print them.
#include "api_bridge/port_owners.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sockets = kestrune::api_bridge::port_owners::parse_tcp_table(kestrune::fuzz::text(data, size), 47231);
  if (sockets.size() > size) kestrune::fuzz::fault("more sockets than bytes");
  return 0;
}
