// Every file the launcher reads, when it is a directory or its read fails
// with EIO (a link to /proc/self/mem, whose offset 0 is never mapped): the
// reader gives its documented "nothing there" result and the process goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "api_bridge.h"
#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"
#include "support/temp_home.h"
#include "windows.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::write_file;

class FileReadsTest : public kestrune::testing::TempHomeTest {
 protected:
  ScopedTempDir resources_;
  fs::path seed() const { return resources_.path() / "seed-bundle"; }
};

TEST_F(FileReadsTest, AnUnreadableFileReadsAsNothingThere) {
  const fs::path log = data_dir() / "logs" / "server.log";
  struct Reader {
    std::string name;
    fs::path file;
    std::function<std::string()> read;
    std::string when_directory;
    std::string when_failing;
  };
  const auto installed = [](const std::optional<bundle_manager::Bundle>& bundle) {
    return bundle ? "bundle " + bundle->version : std::string("none");
  };
  const std::string no_output = "(no server output; see " + log.string() + ")";
  const Reader readers[] = {
      {"active.json", data_dir() / "active.json", [&] { return installed(bundle_manager::installed_bundle()); }, "none",
       "none"},
      {"pending.json", data_dir() / "pending.json", [&] { return installed(bundle_manager::pending_bundle()); }, "none",
       "none"},
      {"seed version", seed() / "version",
       [&] { return bundle_manager::seed_version(resources_.path()).value_or("none"); }, "none", "none"},
      {"seed archive", seed() / "bundle.zip",
       [&] {
         MutexLock lock(bundle_manager::BUNDLE_OP);
         auto installed = bundle_manager::install_seed(resources_.path(), bundle_manager::Activate::No, nullptr);
         if (!installed) return installed.error();
         return *installed ? std::string("installed") : std::string("no seed");
       },
       "no seed", "read shipped bundle: Input/output error"},
      {"window.json", data_dir() / "window.json",
       [] { return windows::load_window_geometry() ? std::string("geometry") : std::string("none"); }, "none", "none"},
      {"engine log", log, [&] { return api_bridge::log_tail(log); }, no_output, no_output},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    write_file(seed() / "version", "1.0.0\n");
    write_file(seed() / "bundle.zip", "PK");
    fs::remove_all(reader.file);
    fs::create_directories(reader.file);
    EXPECT_EQ(reader.read(), reader.when_directory) << "a directory";
    fs::remove_all(reader.file);
    fs::create_symlink("/proc/self/mem", reader.file);
    EXPECT_EQ(reader.read(), reader.when_failing) << "a failing read";
    fs::remove(reader.file);
  }
}

}  // namespace
}  // namespace kestrune
