// identity: who the launcher is to the operating system. The identifier
// names its per-user directories and its single-instance socket; the product
// name names its executable and its log file; the engine port is where its
// engine listens. The application context hands these to the shell; the
// modules that keep files find their directory here without linking the
// bundle store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/platform.h"
#include "base/result.h"

namespace kestrune::identity {

// The application identifier and the one it replaced.
inline constexpr std::string_view APP_IDENTIFIER = "com.orbelline.maelvarn";
inline constexpr std::string_view EARLIER_APP_IDENTIFIER = "com.pevensold.kestrune";
inline constexpr std::string_view PRODUCT_NAME = "Kestrune";
// The engine's TCP port on 127.0.0.1: the supervisor starts it there and the
// application context grants that origin's pages their commands.
inline constexpr std::uint16_t ENGINE_PORT = 47231;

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
