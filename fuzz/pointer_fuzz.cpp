// The pointer files "active.json" / "pending.json": any text reads as a
// pointer or as none.
#include "bundle_manager/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestrune::bundle_manager::parse_pointer(kestrune::fuzz::text(data, size));
  return 0;
}
