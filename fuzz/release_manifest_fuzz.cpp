// The self-update's release manifest, as `check` reads a 200 reply.
#include "fuzz_support.h"
#include "shell/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::Updater updater{.current_version = "1.0.2", .executable_name = "Kestrune"};
  auto update = shell::read_release_manifest(updater, kestrune::fuzz::text(data, size));
  if (!update && update.error().empty()) kestrune::fuzz::fault("release manifest: an empty error");
  // An error, an empty success meaning no update, and an update can all reach this line; only an
  // update must carry a download address.
  if (update && *update && (*update)->download_url.empty()) kestrune::fuzz::fault("an update without an address");
  return 0;
}
