// The operating system's side of the launcher: where a user's files live.
// Everything that differs per operating system lives here, so the modules
// stay portable; the macOS values are kept beside the Linux ones for a
// future macOS backend. Nothing here knows which application asks: each
// directory is named from an identifier passed in.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune::platform {

// The user's home directory: $HOME when set and not empty, else the user
// database's home directory for the process's user when not empty.
std::optional<std::filesystem::path> home_dir();

// macOS: "Library/Application Support" under the home directory.
inline constexpr std::string_view MACOS_DATA_DIR_BASE = "Library/Application Support";
// macOS: "Library/Logs" under the home directory.
inline constexpr std::string_view MACOS_LOG_DIR_BASE = "Library/Logs";

// The per-user data directory that application data directories sit in:
// $XDG_DATA_HOME when set and absolute, else ~/.local/share.
std::filesystem::path data_dir_base(const std::filesystem::path& home);

// The data directory of the application `identifier`: the identifier in
// data_dir_base. When it does not exist but `earlier_identifier`'s directory
// does, the earlier one is renamed to it (a
// failed rename is ignored). Never creates anything. None without a home
// directory.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier,
                                                  std::string_view earlier_identifier = {});

// The log directory of the application `identifier`: $XDG_STATE_HOME/<id>
// when XDG_STATE_HOME is set and absolute, else ~/.local/state/<id>. None
// without a home directory.
std::optional<std::filesystem::path> log_dir(std::string_view identifier);

}  // namespace kestrune::platform
