// Installed-bundle fixtures for the tests of the store and of its users:
// bundle directories "bundles/v<version>" in the application data directory
// of the test's home, named by a pointer file or by none.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bundle_manager/store.h"
#include "support/temp_home.h"

namespace kestrune::testing {

// A bundle directory holding `server_js` (and any further files), named by
// no pointer.
inline bundle_manager::Bundle make_bundle(std::string_view version, std::string_view server_js = "// engine\n",
                                          const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::filesystem::path dir = bundle_manager::bundles_root().value() / fmt::format("v{}", version);
  write_file(dir / "server.js", server_js);
  for (const auto& [name, content] : more) write_file(dir / name, content);
  return {.version = std::string(version), .path = dir};
}

// A bundle directory named by "active.json" / "pending.json".
inline bundle_manager::Bundle make_active(std::string_view version, std::string_view server_js = "// engine\n") {
  bundle_manager::Bundle bundle = make_bundle(version, server_js);
  EXPECT_TRUE(bundle_manager::set_active(bundle));
  return bundle;
}
inline bundle_manager::Bundle make_pending(std::string_view version, std::string_view server_js = "// engine\n") {
  bundle_manager::Bundle bundle = make_bundle(version, server_js);
  EXPECT_TRUE(bundle_manager::set_pending(bundle));
  return bundle;
}

}  // namespace kestrune::testing
