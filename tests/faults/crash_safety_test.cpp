// Crash safety of the bundle steps: the driver (a boot, the background update,
// the switch to a pending bundle) runs under the fault injector, which kills
// it before or after a chosen file-system change in the data directory, or
// fails every change from it on with ENOSPC. A clean boot afterwards must
// reach a healthy engine with valid pointers that name intact bundles, and
// "staging" gone. The injector's trace also shows the order in which an
// install makes its bundle durable.
//
// CI runs a spread of change numbers; FAULT_SWEEP=full tries every one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "bundle_manager/store.h"
#include "identity.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/signer.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

const fs::path PACKAGE_DIR = KESTRUNE_PACKAGE_DIR;
const fs::path DRIVER = FAULT_DRIVER;
const fs::path INJECTOR = FAULT_INJECTOR;
const std::string SEED_VERSION = "1.0.0";  // engine/version
const std::string NEXT_VERSION = "2.0.0";
const std::string BROKEN_ENGINE = "process.exit(3);";

std::string sample_engine() { return read_file(fs::path(KESTRUNE_SOURCE_DIR) / "engine" / "server.js"); }

enum class FaultKind { KillBefore, KillAfter, Enospc };

struct Fault {
  FaultKind kind;
  long change;
};

std::string describe(const Fault& fault) {
  static const char* names[] = {"kill before", "kill after", "ENOSPC from"};
  return fmt::format("{} change {}", names[static_cast<int>(fault.kind)], fault.change);
}

// One line of the injector's trace: "N call path [second path]".
struct Change {
  long number = 0;
  std::string call, path, second;
};

std::vector<Change> read_trace(const fs::path& file) {
  std::vector<Change> changes;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Change change;
    fields >> change.number >> change.call >> change.path >> change.second;
    changes.push_back(change);
  }
  return changes;
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  // The home the driver runs with: the test's own, or one on another file
  // system.
  fs::path home() const { return home_dir_; }
  fs::path data() const { return platform::data_dir_base(home_dir_) / identity::APP_IDENTIFIER; }

  // The driver's bundle server offering NEXT_VERSION, whose engine starts
  // healthy or exits at once.
  void serve_next(bool broken) {
    engines_[NEXT_VERSION] = broken ? BROKEN_ENGINE : sample_engine();
    const std::string archive = testing::build_zip({{.name = "server.js", .content = engines_[NEXT_VERSION]}});
    json::Value manifest = json::Value::object();
    manifest["version"] = NEXT_VERSION;
    manifest["url"] = server_.url("/next.zip");
    manifest["sha256"] = testing::sha256_hex(archive);
    manifest["signature"] = testing::Signer::test_key().sign_hex(archive);
    manifest["size"] = archive.size();
    server_.serve("/manifest.json", testing::Reply{.body = json::to_compact(manifest)});
    server_.serve("/next.zip", testing::Reply{.body = archive});
  }

  // Runs the driver's steps on the test's home; its exit status, or -1 when
  // it did not end in time. Its output goes to "driver.log" in the home.
  int drive(const std::vector<std::string>& steps, std::optional<Fault> fault = std::nullopt,
            const fs::path& trace = {}) {
    testing::SpawnOptions options{.argv = {DRIVER.string(), "--bundle-server", server_.url(), "--engine-port",
                                           std::to_string(engine_port_), PACKAGE_DIR.string()},
                                  .env = {{"HOME", home().string()},
                                          // The injector cannot come before a sanitizer's runtime.
                                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                                  .output = home() / "driver.log"};
    options.argv.insert(options.argv.end(), steps.begin(), steps.end());
    if (fault || !trace.empty()) {
      fs::create_directories(data());
      options.env.emplace_back("LD_PRELOAD", INJECTOR.string());
      options.env.emplace_back("FAULT_DIR", data().string());
    }
    if (!trace.empty()) options.env.emplace_back("FAULT_TRACE", trace.string());
    if (fault) {
      static const char* variables[] = {"FAULT_KILL_BEFORE", "FAULT_KILL_AFTER", "FAULT_ENOSPC_FROM"};
      options.env.emplace_back(variables[static_cast<int>(fault->kind)], std::to_string(fault->change));
    }
    testing::ChildProcess driver(options);
    auto status = driver.wait_for(120s);
    if (!status) return -1;
    if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return WEXITSTATUS(*status);
  }

  // The data directory as the scenario starts it: made by the driver's
  // `setup` steps without faults, kept aside, and put back before each run.
  void prepare(const std::vector<std::string>& setup) {
    fs::remove_all(data());
    if (!setup.empty()) {
      ASSERT_EQ(drive(setup), 0) << driver_steps();
    }
    fs::create_directories(data());
    fs::remove_all(snapshot_.path() / "data");
    fs::copy(data(), snapshot_.path() / "data", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void restore() {
    fs::remove_all(data());
    fs::copy(snapshot_.path() / "data", data(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // The driver's outcome lines from its last run.
  std::string driver_steps() const {
    std::istringstream log(read_file(home() / "driver.log"));
    std::string steps;
    for (std::string line; std::getline(log, line);)
      if (line.starts_with("step ")) steps += line + "\n";
    return steps;
  }

  // The pointer file `name` as its JSON says, whatever the store makes of it.
  std::optional<bundle_manager::ActivePointer> pointer(std::string_view name) const {
    fs::path file = data() / name;
    if (!fs::exists(file)) return std::nullopt;
    auto value = json::parse(read_file(file));
    if (!value || !value->is_object() || !(*value)["version"].is_string() || !(*value)["path"].is_string())
      return bundle_manager::ActivePointer{.version = "<invalid>", .path = read_file(file)};
    return bundle_manager::ActivePointer{.version = (*value)["version"].get<std::string>(),
                                         .path = (*value)["path"].get<std::string>()};
  }

  // What a scenario's outcome must show besides a healthy start.
  struct Expect {
    std::optional<std::string> active = std::nullopt;
    std::optional<std::string> pending = std::nullopt;
  };

  // Every way the state after a clean boot falls short, one text each.
  std::vector<std::string> oracle(const Expect& expect) {
    std::vector<std::string> faults;
    if (int code = drive({"boot"}); code != 0)
      faults.push_back(fmt::format("restart exited {}: {}", code, driver_steps()));
    for (std::string_view name : {"active.json", "pending.json"}) {
      auto named = pointer(name);
      if (!named) continue;
      auto expected = engines_.find(named->version);
      if (expected == engines_.end()) {
        faults.push_back(fmt::format("{} is not a valid pointer: {}", name, named->path));
        continue;
      }
      fs::path script = fs::path(named->path) / "server.js";
      if (read_file(script) != expected->second)
        faults.push_back(fmt::format("{} names v{} whose server.js is not intact", name, named->version));
    }
    auto active = pointer("active.json");
    if (!active) faults.push_back("no active.json");
    else if (expect.active && active->version != *expect.active)
      faults.push_back(fmt::format("v{} is active, not v{}", active->version, *expect.active));
    auto pending = pointer("pending.json");
    if (expect.pending && (!pending || pending->version != *expect.pending))
      faults.push_back(fmt::format("v{} is no longer pending", *expect.pending));
    if (fs::exists(data() / "bundles" / "staging")) faults.push_back("staging is left");
    return faults;
  }

  // The change numbers to try for a run of `total` changes.
  static std::vector<Fault> faults_for(long total) {
    std::vector<Fault> faults;
    const char* sweep = std::getenv("FAULT_SWEEP");
    const bool full = sweep != nullptr && std::string_view(sweep) == "full";
    for (FaultKind kind : {FaultKind::KillBefore, FaultKind::KillAfter, FaultKind::Enospc}) {
      long spread = kind == FaultKind::Enospc ? 4 : 9;
      std::set<long> picked;
      if (full) {
        for (long n = 1; n <= total; ++n) picked.insert(n);
      } else {
        for (long i = 0; i < spread; ++i) picked.insert(1 + (total - 1) * i / std::max(1L, spread - 1));
      }
      for (long n : picked) faults.push_back({kind, n});
    }
    return faults;
  }

  // Runs the scenario's steps once per fault, each from the prepared state,
  // and checks the state a clean boot leaves after it.
  void sweep(std::string_view scenario, const std::vector<std::string>& steps, const Expect& expect) {
    restore();
    const fs::path trace = home() / "trace";
    fs::remove(trace);
    drive(steps, std::nullopt, trace);
    const long total = static_cast<long>(read_trace(trace).size());
    ASSERT_GT(total, 0) << "the injector saw no change";
    std::size_t tried = 0, recovered = 0;
    for (const Fault& fault : faults_for(total)) {
      restore();
      drive(steps, fault);
      const std::vector<std::string> problems = oracle(expect);
      for (const std::string& problem : problems) ADD_FAILURE() << describe(fault) << ": " << problem;
      ++tried;
      if (problems.empty()) ++recovered;
    }
    std::cout << fmt::format("{}: {} changes, {} faults tried, {} recovered\n", scenario, total, tried, recovered);
  }

  testing::ScopedTempHome home_;
  fs::path home_dir_ = home_.path();
  testing::ScopedTempDir snapshot_;
  testing::HttpServer server_;
  // Every run of the driver in a test starts its engine here, so a restart
  // finds what a killed run left on the port.
  const std::uint16_t engine_port_ = testing::unused_port();
  std::map<std::string, std::string> engines_{{SEED_VERSION, sample_engine()}};
};

// The first start installs the seed and starts it, the background update
// makes the server's bundle pending, and the page switches to it.
TEST_F(CrashSafetyTest, FirstStartUpdateAndSwitchRecoverFromEveryFault) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken next bundle" : "good next bundle");
    serve_next(broken);
    prepare({});
    // A bundle that never started healthy never stays active.
    sweep(broken ? "first start, update, switch to a broken bundle" : "first start, update, switch",
          {"boot", "update", "switch"}, broken ? Expect{.active = SEED_VERSION} : Expect{});
  }
}

// A boot that finds a pending bundle switches to it before anything runs.
TEST_F(CrashSafetyTest, SwitchAtBootRecoversFromEveryFault) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken next bundle" : "good next bundle");
    serve_next(broken);
    prepare({"boot", "update"});
    ASSERT_TRUE(fs::exists(data() / "pending.json")) << driver_steps();
    // The good bundle ends up running; the broken one keeps its next chance.
    sweep(broken ? "switch at boot to a broken bundle" : "switch at boot", {"boot"},
          broken ? Expect{.active = SEED_VERSION, .pending = NEXT_VERSION} : Expect{.active = NEXT_VERSION});
  }
}

// An install is on disk, files and directories, before the rename that makes
// it a bundle, and the rename is on disk before a pointer names it; the
// pointer's own rename is flushed with its directory.
TEST_F(CrashSafetyTest, AnInstalledBundleIsDurableBeforeAnyNameLeadsToIt) {
  const fs::path trace = home() / "trace";
  ASSERT_EQ(drive({"boot"}, std::nullopt, trace), 0) << driver_steps();
  const std::vector<Change> changes = read_trace(trace);
  const std::string bundles = (data() / "bundles").string(), staging = bundles + "/staging";
  const std::string installed = bundles + "/v" + SEED_VERSION, active = (data() / "active.json").string();

  auto find = [&](auto predicate) {
    auto found = std::find_if(changes.begin(), changes.end(), predicate);
    return found == changes.end() ? 0L : found->number;
  };
  long flushed = find([&](const Change& c) { return c.call == "syncfs" && c.path.starts_with(staging); });
  long renamed =
      find([&](const Change& c) { return c.call == "rename" && c.path == staging && c.second == installed; });
  long rename_flushed =
      find([&](const Change& c) { return c.call == "fsync" && c.path == bundles && c.number > renamed; });
  long pointer_written = find([&](const Change& c) { return c.call == "rename" && c.second == active; });
  long pointer_flushed = find(
      [&](const Change& c) { return c.call == "fsync" && c.path == data().string() && c.number > pointer_written; });
  ASSERT_GT(flushed, 0);
  EXPECT_LT(flushed, renamed);
  EXPECT_LT(renamed, rename_flushed);
  EXPECT_LT(rename_flushed, pointer_written);
  EXPECT_GT(pointer_flushed, pointer_written);

  std::size_t extracted = 0;
  for (const Change& c : changes) {
    if (!c.path.starts_with(staging + "/")) continue;
    ++extracted;
    EXPECT_LT(c.number, flushed) << c.call << " " << c.path << " after the flush";
  }
  EXPECT_GT(extracted, 0u);
  // The pointer's content is flushed before its rename.
  auto temp_synced = std::find_if(changes.begin(), changes.end(), [&](const Change& c) {
    return c.call == "fsync" && fs::path(c.path).parent_path() == data() &&
           c.path.find("active.json") != std::string::npos && c.number > rename_flushed && c.number < pointer_written;
  });
  EXPECT_NE(temp_synced, changes.end());
}

// A small ext4 file system on a loop device, mounted for the test's life;
// `skip` says why when the machine does not allow it.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const fs::path& dir) : image_(dir / "disk.img"), mount_(dir / "mnt") {
    if (::geteuid() != 0) {
      skip = "needs root for a loop device and a mount";
      return;
    }
    fs::create_directories(mount_);
    if (!run(fmt::format("truncate -s 64M '{}' && mkfs.ext4 -q -F '{}'", image_.string(), image_.string()))) {
      skip = "mkfs.ext4 failed";
      return;
    }
    device_ = capture(fmt::format("losetup -f --show '{}'", image_.string()));
    if (device_.empty()) {
      skip = "no free loop device";
      return;
    }
    if (!mount()) skip = "cannot mount a loop device here";
  }
  ~LoopFileSystem() {
    if (mounted_) run(fmt::format("umount '{}'", mount_.string()));
    if (!device_.empty()) run(fmt::format("losetup -d '{}'", device_));
  }
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  const fs::path& path() const { return mount_; }

  // Stops the file system as a power cut would: what its journal has not yet
  // written is lost. Then mounts it again, which replays the journal.
  ::testing::AssertionResult cut_power_and_remount() {
    constexpr unsigned long EXT4_IOC_SHUTDOWN = _IOR('X', 125, std::uint32_t);
    constexpr std::uint32_t EXT4_GOING_FLAGS_NOLOGFLUSH = 0x2;
    UniqueFd fd(::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    bool shut = fd.valid() && ::ioctl(fd.get(), EXT4_IOC_SHUTDOWN, &flags) == 0;
    int error = errno;
    fd.reset();
    if (!shut) return ::testing::AssertionFailure() << "shutdown ioctl: " << os_message(error);
    if (!run(fmt::format("umount '{}'", mount_.string()))) return ::testing::AssertionFailure() << "umount failed";
    mounted_ = false;
    if (!mount()) return ::testing::AssertionFailure() << "remount failed";
    return ::testing::AssertionSuccess();
  }

  std::string skip;

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  static std::string capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
      if (::pclose(pipe) != 0) output.clear();
    }
    return std::string(trim_ascii_space(output));
  }
  bool mount() {
    // No periodic journal commit during the test: only what the program
    // flushes itself is on disk at the cut.
    mounted_ = run(fmt::format("mount -t ext4 -o commit=300 '{}' '{}'", device_, mount_.string()));
    return mounted_;
  }

  fs::path image_, mount_;
  std::string device_;
  bool mounted_ = false;
};

// A power cut right after the first start's install and pointer write loses
// neither: the next mount finds the pointer naming an intact bundle.
TEST_F(CrashSafetyTest, APowerCutAfterAnInstallKeepsThePointedToBundle) {
  testing::ScopedTempDir scratch;
  LoopFileSystem disk(scratch.path());
  if (!disk.skip.empty()) GTEST_SKIP() << "power-cut check skipped: " << disk.skip;
  home_dir_ = disk.path() / "home";
  fs::create_directories(home_dir_);
  ASSERT_EQ(drive({"boot"}), 0) << driver_steps();
  ASSERT_TRUE(disk.cut_power_and_remount());

  auto active = pointer("active.json");
  ASSERT_TRUE(active) << "active.json lost";
  ASSERT_EQ(active->version, SEED_VERSION) << active->path;
  const std::string server_js = read_file(fs::path(active->path) / "server.js");
  EXPECT_TRUE(server_js == sample_engine()) << "server.js holds " << server_js.size() << " bytes";
}

}  // namespace
}  // namespace kestrune
