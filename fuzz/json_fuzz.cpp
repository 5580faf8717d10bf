// Feeds arbitrary bytes to the strict JSON reader and the record readers:
// every input must come back as a value or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::json;
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (expect_object(*parsed, "Record")) {
    (void)required<std::string>(*parsed, "version");
    (void)optional<std::uint64_t>(*parsed, "size");
    (void)optional<bool>(*parsed, "update");
  }
  (void)to_pretty(*parsed);
  (void)to_compact(*parsed);
  return 0;
}
