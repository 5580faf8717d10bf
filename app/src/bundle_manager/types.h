// bundle_manager: the engine bundle store. It owns the application data
// directory, the installed bundles under "bundles", the pointer files
// "active.json" and "pending.json", the shipped seed bundle, the bundle
// server protocol and the startup and background update flows. This header
// holds the records its parts share: store.h (data directory, versions and
// pointer files), installer.h, client.h (bundle server) and flows.h.
//
// Log target of the whole module: "kestrune_lib::bundle_manager".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune::bundle_manager {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::bundle_manager";

// An installed engine bundle: made only while `path` holds a regular file
// "server.js" (by the installer and by `pointer_bundle`).
struct Bundle {
  std::string version;
  std::filesystem::path path;
  bool operator==(const Bundle&) const = default;
};

// An install progress event, handed from the store to the launcher status.
struct Progress {
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Downloading {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Downloading&) const = default;
  };
  struct Preparing {
    std::string version;  // of the shipped seed bundle
    bool operator==(const Preparing&) const = default;
  };
  struct Installing {
    bool operator==(const Installing&) const = default;
  };
  std::variant<Checking, Downloading, Preparing, Installing> event;
  bool operator==(const Progress&) const = default;
};

// The caller's progress callable: borrowed, called synchronously on the
// caller's thread while BUNDLE_OP is held (so it may take the status lock,
// but must never take BUNDLE_OP or call set_active/set_pending).
using OnProgress = std::function<void(Progress)>;

// The largest bundle archive that a download or the seed install reads.
inline constexpr std::uint64_t MAX_BUNDLE_BYTES = std::uint64_t{1} << 30;

}  // namespace kestrune::bundle_manager
