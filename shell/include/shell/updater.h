// The self-update facility's slot: its configuration, read from the
// context's "updater" plugin settings when the builder registers the
// facility. The facility's operations (make an updater, check, download and
// install) build on this.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace shell {

struct UpdaterConfig {
  std::vector<std::string> endpoints{};  // release-manifest addresses, in order
  std::string pubkey{};                  // base64 of the public-key file
};

// Reads the "updater" settings of a context. Errors: "updater: no settings",
// "updater: `endpoints` must be an array of strings", "updater: `pubkey`
// must be a string".
kestrune::Result<UpdaterConfig> read_updater_config(const Context& context);

// The configuration of a running application's facility. Error: "updater:
// the facility is not registered".
kestrune::Result<UpdaterConfig> updater_config(const App& app);

}  // namespace shell
