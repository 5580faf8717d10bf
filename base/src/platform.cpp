/*
 * Finds per-user directories on a POSIX system: the home directory from HOME or the password
 * database, and data and log directories from the XDG base variables or their defaults beneath
 * home. app_data_dir also renames a directory kept under an earlier identifier to the new one when
 * the new path can't be found.
 */
#include "base/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestrune::platform {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it sets no limit, so 16384 bytes is used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path p(value);
  // A relative XDG value is treated as unset, so callers fall back to the home-based default.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

fs::path data_dir_base(const fs::path& home) {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
  return home / ".local" / "share";
}

std::optional<fs::path> app_data_dir(std::string_view identifier, std::string_view earlier_identifier) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path base = data_dir_base(*home);
  fs::path result = base / identifier;
  std::error_code ec;
  // Errors go to `ec`, so nothing here throws; if the status check fails, the path counts as
  // absent and the rename is still tried.
  if (!earlier_identifier.empty() && !fs::exists(fs::status(result, ec))) {
    fs::path earlier = base / earlier_identifier;
    if (fs::is_directory(earlier, ec)) fs::rename(earlier, result, ec);  // a lost race or failure leaves both
  }
  return result;
}

std::optional<fs::path> log_dir(std::string_view identifier) {
  if (auto xdg = absolute_env("XDG_STATE_HOME")) return *xdg / identifier;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / identifier;
}

}  // namespace kestrune::platform
