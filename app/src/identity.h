// identity: who the launcher is to the operating system. The identifier
// names its per-user directories and its single-instance socket; the product
// name names its executable and its log file; the engine port is where its
// engine listens. The application context hands these to the shell; the
// modules that keep files find their directory here without linking the
// bundle store.
//
// The identifiers and the port are constants of the build (see
// cmake/BuildConstants.cmake), defined by the variant of the build constants
// the program links: the shipped launcher's, or the tests' own, so that a
// test never meets the user's launcher, its engine or its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/platform.h"
#include "base/result.h"

namespace kestrune::identity {

// The application identifier and the one it replaced.
extern const std::string_view APP_IDENTIFIER;
extern const std::string_view EARLIER_APP_IDENTIFIER;
inline constexpr std::string_view PRODUCT_NAME = "Kestrune";
// The engine's TCP port on 127.0.0.1: the supervisor starts it there and the
// application context grants that origin's pages their commands.
extern const std::uint16_t ENGINE_PORT;

// The application data directory: the platform's per-user data directory
// joined with APP_IDENTIFIER. Whenever it does not exist and the earlier
// identifier's directory does, that one is renamed to it (a failed rename is
// ignored). Never creates anything.
// Fails: "Could not resolve app data directory" (no home directory).
inline Result<std::filesystem::path> app_data_dir() {
  auto dir = platform::app_data_dir(APP_IDENTIFIER, EARLIER_APP_IDENTIFIER);
  if (!dir) return fail("Could not resolve app data directory");
  return *dir;
}

}  // namespace kestrune::identity
