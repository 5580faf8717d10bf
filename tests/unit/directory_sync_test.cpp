// Every step that puts a file or directory in place by a rename, on a file
// system whose directory sync fails: refused as unsupported (some network
// and FUSE file systems) or failing after the rename (a disk error). The
// step succeeds either way; only a real failure is worth a warning.
//
// This executable's own fsync stands in for the C library's (the code under
// test is linked in statically, so its calls land here), failing the sync
// of a directory with the chosen error while one is set.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"
#include "shell/archive_install.h"
#include "shell/fake.h"
#include "support/log_capture.h"
#include "support/release.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"
#include "windows.h"

namespace {
std::atomic<int> directory_sync_error{0};
std::atomic<int> directory_syncs_failed{0};
}  // namespace

extern "C" int fsync(int fd) {
  struct stat info {};
  const int error = directory_sync_error.load();
  if (error != 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    directory_syncs_failed.fetch_add(1);
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogRecord;
using ::testing::Not;
using testing::read_file;

// Directory syncs fail with `error` for the guard's lifetime.
class FailingDirectorySyncs {
 public:
  explicit FailingDirectorySyncs(int error) {
    directory_syncs_failed = 0;
    directory_sync_error = error;
  }
  ~FailingDirectorySyncs() { directory_sync_error = 0; }
  FailingDirectorySyncs(const FailingDirectorySyncs&) = delete;
  FailingDirectorySyncs& operator=(const FailingDirectorySyncs&) = delete;
  int failed() const { return directory_syncs_failed.load(); }
};

// One step; it checks its own outcome and gives the log target its
// warnings go to.
struct Step {
  std::string name;
  std::string log_target;
  std::function<void(const testing::ScopedTempHome&)> run;
};

const Step STEPS[] = {
    {"install", std::string(bundle_manager::LOG_TARGET),
     [](const testing::ScopedTempHome& home) {
       const std::string archive = testing::build_zip({{.name = "server.js", .content = "engine"}});
       Result<bundle_manager::Bundle> installed = [&] {
         MutexLock lock(bundle_manager::BUNDLE_OP);
         return bundle_manager::install_zip("1.4.0", bytes_of(archive), bundle_manager::Activate::Yes, {});
       }();
       ASSERT_TRUE(installed) << installed.error();
       const fs::path dir = home.data_dir() / "bundles" / "v1.4.0";
       EXPECT_EQ(read_file(dir / "server.js"), "engine");
       EXPECT_EQ(bundle_manager::installed_bundle(), (bundle_manager::Bundle{.version = "1.4.0", .path = dir}));
     }},
    {"pointer write", std::string(bundle_manager::LOG_TARGET),
     [](const testing::ScopedTempHome& home) {
       const fs::path dir = home.data_dir() / "bundles" / "v1.4.0";
       testing::write_file(dir / "server.js", "engine");
       MutexLock lock(bundle_manager::BUNDLE_OP);
       ASSERT_TRUE(bundle_manager::write_pending("1.4.0", dir));
       EXPECT_EQ(bundle_manager::pending_bundle(), (bundle_manager::Bundle{.version = "1.4.0", .path = dir}));
     }},
    {"window save", std::string(windows::LOG_TARGET),
     [](const testing::ScopedTempHome& home) {
       auto fake = std::make_shared<shell::FakeBackend>();
       fake->add_window(shell::FakeWindow{.config = {.label = "main"},
                                          .visible = true,
                                          .scale_factor = 1,
                                          .inner_size = {1280, 840},
                                          .outer_position = {320, 120}});
       windows::save_main_window_geometry(shell::App(fake));
       EXPECT_TRUE(fs::exists(home.data_dir() / "window.json"));
       EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1280, 840, 320, 120}));
     }},
    {"self-update swap", "shell::self_update",
     [](const testing::ScopedTempHome&) {
       testing::AppInstall install;
       auto installed = shell::install_archive(bytes_of(testing::app_archive("1.0.3")), install.dir(), "Kestrune");
       ASSERT_TRUE(installed) << installed.error();
       EXPECT_EQ(read_file(install.dir() / "Kestrune"), "1.0.3");
       install.expect_alone();
     }},
};

TEST(DirectorySync, AStepSucceedsWhateverTheSyncAfterItsRenameGives) {
  struct Case {
    int error;
    bool warns;
  };
  // EOPNOTSUPP is ENOTSUP here.
  const Case cases[] = {{EINVAL, false}, {ENOTSUP, false}, {EIO, true}};
  for (const Step& step : STEPS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(step.name + ", " + os_message(c.error));
      testing::ScopedTempHome home;
      testing::LogCapture logs;
      FailingDirectorySyncs failing(c.error);
      step.run(home);
      // The sync was tried and refused: the step went through the path.
      EXPECT_GT(failing.failed(), 0);
      std::vector<LogRecord> warnings;
      for (const LogRecord& record : logs.records())
        if (record.level <= log::Level::Warn) warnings.push_back(record);
      if (c.warns) {
        EXPECT_THAT(warnings, Not(IsEmpty()));
        EXPECT_THAT(warnings,
                    Each(AllOf(Field(&LogRecord::level, log::Level::Warn), Field(&LogRecord::target, step.log_target),
                               Field(&LogRecord::message, HasSubstr("Input/output error")))));
      } else {
        EXPECT_THAT(warnings, IsEmpty());
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
