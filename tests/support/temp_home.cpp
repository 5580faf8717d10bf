/*
 * Gives each test a private HOME and scratch directories. ScopedTempHome saves HOME and the two
 * XDG variables, points HOME at a new mkdtemp directory and unsets the XDG ones, so the
 * application's paths derive from HOME alone. On destruction it restores all three variables and
 * deletes the tree. ScopedTempDir does the same without touching the environment. read_file and
 * write_file are thin whole-file helpers for setting up fixtures.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/files.h"
#include "identity.h"

namespace kestrune::testing {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> take_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A value saved as nullopt means the variable was absent, so it is unset again rather than set to
// an empty string.
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

fs::path make_temp_dir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp fills in the trailing XXXXXX in place and creates the directory; without it no test
  // can run, so failure aborts.
  if (!mkdtemp(pattern.data())) std::abort();
  return fs::path(pattern);
}

}  // namespace

ScopedTempHome::ScopedTempHome()
    : saved_home_(take_env("HOME")),
      saved_xdg_data_(take_env("XDG_DATA_HOME")),
      saved_xdg_state_(take_env("XDG_STATE_HOME")) {
  path_ = make_temp_dir("kestrune-home-");
  setenv("HOME", path_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
}

ScopedTempHome::~ScopedTempHome() {
  restore_env("HOME", saved_home_);
  restore_env("XDG_DATA_HOME", saved_xdg_data_);
  restore_env("XDG_STATE_HOME", saved_xdg_state_);
  std::error_code ec;
  // Tests may leave read-only directories behind (archives with read-only
  // modes); make them writable so the tree can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped, so the walk never changes permissions outside the tree;
    // every error lands in ec and is ignored, so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

// The .local/share layout applies because the constructor unset XDG_DATA_HOME.
fs::path ScopedTempHome::data_dir() const { return path_ / ".local" / "share" / identity::APP_IDENTIFIER; }

ScopedTempDir::ScopedTempDir() : path_(make_temp_dir("kestrune-tmp-")) {}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  // No size cap; a missing or unreadable file reads as "", so callers cannot tell it from an empty
  // file.
  return read_whole_file(path, std::numeric_limits<std::size_t>::max()).value_or("");
}

void write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Parent directories are made first and their errors ignored; if the open then fails, nothing is
  // written and nothing is reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace kestrune::testing
