// The bundle server's replies: "manifest.json" and the update check.
#include "bundle_manager/client.h"
#include "fuzz_support.h"

// Both reply readers get the same bytes; either may fail, but a failure with an empty message
// aborts through fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  auto text = fuzz::text(data, size);
  if (auto manifest = bundle_manager::read_manifest(text); !manifest && manifest.error().empty())
    fuzz::fault("manifest: an empty error");
  if (auto check = bundle_manager::read_update_check(text); !check && check.error().empty())
    fuzz::fault("update check: an empty error");
  return 0;
}
