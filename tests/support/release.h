// Launcher releases for tests: tar.gz update archives built in memory
// (including the kinds no release tool would make), signed by the real
// `minisign` tool with the release test key or a fresh key, and the
// manifests a release server answers with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.h"

namespace kestrune::testing {

struct TarEntry {
  enum class Kind { File, Directory, Symlink, Hardlink };
  std::string path{};
  std::string content{};  // a file's bytes, a link's target
  Kind kind = Kind::File;
  mode_t mode = 0644;
};

// A gzip-compressed tar archive of `entries`, in order. Aborts on a
// libarchive failure.
std::string tar_gz(const std::vector<TarEntry>& entries);

// An application directory "Kestrune" holding the executable "Kestrune"
// (mode 0755, its content `version`) and "resources/VERSION".
std::string app_archive(std::string_view version);

std::string base64(std::string_view bytes);

struct MinisignKey {
  std::filesystem::path secret{};
  std::string public_base64{};  // base64 of the public-key file, as configured
};

// The test build's release key (tests/keys/release_test.*).
MinisignKey release_test_key();
// A fresh key pair without a password, made by `minisign -G` in `dir`.
MinisignKey generate_minisign_key(const std::filesystem::path& dir);

struct SignOptions {
  bool legacy = false;            // "Ed" over the bytes instead of "ED" over their digest
  std::string trusted_comment{};  // empty: the tool's default (timestamp and file name)
};

// The base64 signature text of `bytes`, made by `minisign -S`. Records a
// test failure and returns "" when the tool fails.
std::string minisign(std::string_view bytes, const MinisignKey& key, const SignOptions& options = {});

// The lines of a signature text (decoded), and the text made back from them.
std::vector<std::string> signature_lines(std::string_view signature);
std::string signature_text(const std::vector<std::string>& lines);

// An installed application: the directory "Kestrune" holding the executable
// "Kestrune" (content "1.0.2") and "old.txt", alone in a temporary parent.
class AppInstall {
 public:
  AppInstall();
  std::filesystem::path dir() const { return parent_.path() / "Kestrune"; }
  // The old version in place and nothing else beside it (test expectations).
  void expect_untouched() const;
  // Nothing beside the install directory: no staging left over.
  void expect_alone() const;

 private:
  ScopedTempDir parent_;
};

}  // namespace kestrune::testing
