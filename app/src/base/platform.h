// Platform constants: everything the launcher does differently per operating
// system lives here, so the modules stay portable. The macOS values are kept
// beside the Linux ones for a future macOS backend.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// The application identifier and the one it replaced.
inline constexpr std::string_view APP_IDENTIFIER = "com.orbelline.maelvarn";
inline constexpr std::string_view EARLIER_APP_IDENTIFIER = "com.pevensold.kestrune";
inline constexpr std::string_view PRODUCT_NAME = "Kestrune";

// The user's home directory: $HOME when set and not empty, else the user
// database's home directory for the process's user when not empty.
std::optional<std::filesystem::path> home_dir();

// macOS: "Library/Application Support" under the home directory.
inline constexpr std::string_view MACOS_DATA_DIR_BASE = "Library/Application Support";
// macOS: "Library/Logs" under the home directory.
inline constexpr std::string_view MACOS_LOG_DIR_BASE = "Library/Logs";

// The per-user data directory that the application data directory sits in:
// $XDG_DATA_HOME when set and absolute, else ~/.local/share.
std::filesystem::path data_dir_base(const std::filesystem::path& home);

// The application data directory: APP_IDENTIFIER in data_dir_base. When it
// does not exist but the earlier identifier's directory does, that one is
// renamed to it (a failed rename is ignored). Never creates anything. None
// without a home directory.
std::optional<std::filesystem::path> app_data_dir();

// The launcher's log directory: $XDG_STATE_HOME/<id> when XDG_STATE_HOME is
// set and absolute, else ~/.local/state/<id>. None without a home directory.
std::optional<std::filesystem::path> log_dir();

// Where the listener query tool may live, in order of preference.
std::vector<std::filesystem::path> lsof_candidates();
inline constexpr std::string_view MACOS_LSOF = "/usr/sbin/lsof";

// The "platform" query value of the bundle server's update check.
inline constexpr std::string_view UPDATE_CHECK_PLATFORM = "linux";
inline constexpr std::string_view MACOS_UPDATE_CHECK_PLATFORM = "mac";

// Release-manifest platform keys, tried in this order.
inline constexpr std::string_view RELEASE_PLATFORM_KEYS[] = {"linux-x86_64-app", "linux-x86_64"};
inline constexpr std::string_view MACOS_RELEASE_PLATFORM_KEYS[] = {"darwin-aarch64-app", "darwin-aarch64"};

}  // namespace kestrune::platform
