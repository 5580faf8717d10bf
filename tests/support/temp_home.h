// A temporary home directory per test: HOME points at a fresh directory,
// the XDG variables that would redirect the data and log directories are
// unset, and everything is restored and removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::testing {

// RAII: sets HOME to a new temporary directory for its lifetime.
class ScopedTempHome {
 public:
  ScopedTempHome();
  ~ScopedTempHome();
  ScopedTempHome(const ScopedTempHome&) = delete;
  ScopedTempHome& operator=(const ScopedTempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The application data directory under this home (Linux layout).
  std::filesystem::path data_dir() const;

 private:
  std::filesystem::path path_;
  std::optional<std::string> saved_home_, saved_xdg_data_, saved_xdg_state_;
};

// Fixture form: every test of the suite gets its own home.
class TempHomeTest : public ::testing::Test {
 protected:
  ScopedTempHome home_;
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home_.data_dir(); }
};

// A fresh temporary directory removed at scope exit.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file (empty when missing) and writes a whole file, creating
// parent directories; for test set-up only.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kestrune::testing
