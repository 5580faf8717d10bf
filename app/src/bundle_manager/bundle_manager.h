// bundle_manager: the engine bundle store. It owns the application data
// directory, the installed bundles under "bundles", the pointer files
// "active.json" and "pending.json", the shipped seed bundle, the bundle
// server protocol and the startup and background update flows.
//
// Log target of the whole module: "kestrune_lib::bundle_manager".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestrune::bundle_manager {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::bundle_manager";

// ---- Data directory, versions and pointer files --------------------------

// ---- Installer ------------------------------------------------------------

// ---- Bundle server client ---------------------------------------------------

// ---- Startup and background update flows -----------------------------------

}  // namespace kestrune::bundle_manager
