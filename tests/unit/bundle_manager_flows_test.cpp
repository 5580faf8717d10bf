// The update flows against a loopback bundle server on the test build's
// address, with archives signed by the test key.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/text.h"
#include "bundle_manager/client.h"
#include "bundle_manager/flows.h"
#include "bundle_manager/store.h"
#include "support/bundles.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/signer.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

// Directory reads that fail on purpose: while `FAILING_LISTING` names a
// directory, the chosen reads of its listings (counted from 1) consume their
// entry and fail with EIO, as a damaged directory block would. This
// definition takes the place of the C library's for the whole test program.
namespace {
// Guards the three values below, and every call of the readdir wrapper holds it for the whole
// read, so a test can change the failure setup while other threads list directories.
std::mutex FAILING_MUTEX;
// The directory whose listings fail, as the path that /proc/self/fd shows for an open handle;
// while this is empty, every read goes straight through.
std::string FAILING_LISTING;
// Positions of the entries to drop, counted per handle from 1 over entries actually returned; the
// end of a listing is never counted.
std::set<int> FAILING_READS;
// Per-handle count of entries read so far in the failing directory; tests clear it before setting
// up a new failure.
std::map<DIR*, int> READS_SO_FAR;
}  // namespace

// Because the test program defines readdir itself, directory listings in the code under test come
// here as well. The function looks up the next definition once (the static is initialized a single
// time) and forwards to it, except for the chosen reads of the chosen directory.
extern "C" struct dirent* readdir(DIR* dir) {
  static auto real = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  std::lock_guard lock(FAILING_MUTEX);
  if (FAILING_LISTING.empty()) return real(dir);
  std::error_code ec;
  // A DIR* carries no path, so the wrapper asks the kernel which directory the handle's descriptor
  // refers to; if that lookup fails, the read passes through untouched.
  auto listed = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", ::dirfd(dir)), ec);
  if (ec || listed != FAILING_LISTING) return real(dir);
  struct dirent* entry = real(dir);
  // The real entry has already been consumed, so a failing read loses that entry for good. For
  // example, with reads {2, 4} the second and fourth names are never seen by the caller, while the
  // first, third and later ones come through.
  if (!entry || !FAILING_READS.contains(++READS_SO_FAR[dir])) return entry;
  errno = EIO;
  return nullptr;
}

namespace kestrune::bundle_manager {
namespace {
namespace fs = std::filesystem;
using kestrune::bytes_of;
using kestrune::testing::build_zip;
using kestrune::testing::HttpServer;
using kestrune::testing::LogCapture;
using kestrune::testing::make_active;
using kestrune::testing::make_bundle;
using kestrune::testing::make_pending;
using kestrune::testing::read_file;
using kestrune::testing::RecordedRequest;
using kestrune::testing::Reply;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::Signer;
using kestrune::testing::write_file;
using kestrune::testing::ZipEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Where nothing listens: requests are refused at once.
constexpr std::string_view UNREACHABLE = "http://127.0.0.1:1";
// Against a minimum of "1.0.10" this version counts as older (see the refusal tests), so app
// versions are compared by number per component, not as text.
constexpr std::string_view APP_VERSION = "1.0.2";

// Progress values without payload, kept ready for comparison in ElementsAre.
const Progress CHECKING{Progress::Checking{}};
const Progress INSTALLING{Progress::Installing{}};

// The server.js entry comes first and names the version, so archives of different versions differ
// in bytes and digest. Archives built without it are the ones the installer rejects with "has no
// server.js".
std::string bundle_zip(std::string_view version, std::vector<ZipEntry> more = {}) {
  more.insert(more.begin(), ZipEntry{.name = "server.js", .content = fmt::format("// engine {}", version)});
  return build_zip(more);
}

// Whether another thread can take BUNDLE_OP at this moment (it is released
// again at once).
bool bundle_op_free() {
  // The probe runs on a fresh thread, so a hold by the calling thread also shows as "not free",
  // and .get() waits for the answer.
  return std::async(std::launch::async,
                    [] {
                      // A successful try_lock is undone at once, so the probe never keeps the
                      // lock.
                      if (!BUNDLE_OP.try_lock()) return false;
                      BUNDLE_OP.unlock();
                      return true;
                    })
      .get();
}

// What a manifest says about its archive, and how it may be spoiled.
struct Release {
  std::string version;
  // Written into the manifest as "minAppVersion" only when set.
  std::optional<std::string> min_app_version = std::nullopt;
  // When set, the manifest carries the digest of the archive with one extra byte, while the
  // signature still covers the true archive, so the digest check alone fails.
  bool wrong_digest = false;
  // Added after server.js, in this order.
  std::vector<ZipEntry> more_files = {};
};

// Each test starts from a fresh home directory provided by the base fixture; data_dir() and the
// active and pending pointers live there.
class FlowsTest : public kestrune::testing::TempHomeTest {
 protected:
  fs::path bundles() const { return data_dir() / "bundles"; }
  // Returns the raw text of a pointer file, so tests can prove a file was left byte-for-byte
  // unchanged.
  std::string pointer(std::string_view file) const { return read_file(data_dir() / file); }

  // A seed bundle under the resource directory.
  void ship_seed(std::string_view version, const std::string& archive) const {
    // A version file with a trailing newline next to bundle.zip.
    write_file(resources_.path() / "seed-bundle" / "version", fmt::format("{}\n", version));
    write_file(resources_.path() / "seed-bundle" / "bundle.zip", archive);
  }
  void ship_seed(std::string_view version) const { ship_seed(version, bundle_zip(version)); }
  // Always set; tests pass std::nullopt directly when they want no resource directory.
  std::optional<fs::path> resources() const { return resources_.path(); }

  // Starts the bundle server (once) and publishes `release` as its
  // manifest, with a signed archive at "/archive/{version}.zip". Each reply
  // first notes whether BUNDLE_OP was free while the request was served.
  HttpServer& publish(const Release& release) {
    // The server is reused across publishes; each publish replaces the handlers for the manifest
    // and the new archive path.
    if (!server_) server_ = std::make_unique<HttpServer>();
    archive_ = bundle_zip(release.version, release.more_files);
    std::string archive_path = fmt::format("/archive/{}.zip", release.version);
    json::Value manifest = json::Value::object();
    manifest["version"] = release.version;
    if (release.min_app_version) manifest["minAppVersion"] = *release.min_app_version;
    manifest["url"] = server_->url(archive_path);
    // The digest is of the text the server sends, unless the release asks for a spoiled one.
    manifest["sha256"] = kestrune::testing::sha256_hex(release.wrong_digest ? archive_ + "x" : archive_);
    manifest["signature"] = Signer::test_key().sign_hex(archive_);
    // This size is the total reported in Downloading progress.
    manifest["size"] = archive_.size();
    server_->serve("/manifest.json", watching_lock(Reply{.body = json::to_compact(manifest)}));
    server_->serve(archive_path, watching_lock(Reply{.body = archive_}));
    return *server_;
  }
  HttpServer::Handler watching_lock(const Reply& reply) {
    // The reply is captured by value, so the handler stays valid after publish returns; it runs on
    // a server thread.
    return [this, reply](const RecordedRequest&) {
      note_lock();
      return reply;
    };
  }
  void note_lock() {
    // The probe runs before the notes mutex is taken, so the wait for its thread is not done under
    // that mutex.
    bool free = bundle_op_free();
    // Server threads append while the test thread reads, hence the mutex here and in lock_free().
    std::lock_guard lock(lock_notes_mutex_);
    lock_free_.push_back(free);
  }
  // Returns a copy, so the caller can inspect it while server threads go on writing.
  std::vector<bool> lock_free() {
    std::lock_guard lock(lock_notes_mutex_);
    return lock_free_;
  }
  // The client pointed at the test server, or where nothing listens, with
  // the key the server signs with.
  ClientSettings settings() const {
    // Without a published release the client aims at port 1, so every fetch fails at once with a
    // connection error.
    return {.server = server_ ? server_->url() : std::string(UNREACHABLE),
            .public_key_hex = Signer::test_key().public_key_hex()};
  }
  // Paths the bundle server was asked for, in order.
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    // No server means nothing was requested.
    if (server_)
      for (const auto& request : server_->requests()) paths.push_back(request.path);
    return paths;
  }

  // This module's log records as "LEVEL message".
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    // Only this module's records count; other modules' logging is left out.
    for (const auto& r : logs_.records(LOG_TARGET)) {
      out.push_back(fmt::format("{} {}", log::level_name(r.level), r.message));
    }
    return out;
  }

  OnProgress record_progress() {
    // Appends without a lock; it is used only where the flow calls it on a single thread.
    return [this](Progress p) { progress_.push_back(std::move(p)); };
  }
  OnReady record_ready() {
    return [this](const std::string& version) { announced_.push_back(version); };
  }

  // Holds the seed-bundle directory; resources() points here.
  ScopedTempDir resources_;
  // Tests use it for expected digests and sizes.
  std::string archive_;  // the last one published
  std::mutex lock_notes_mutex_;
  // One entry per served request or noted callback, true when BUNDLE_OP was free at that moment.
  std::vector<bool> lock_free_;
  LogCapture logs_;
  std::vector<Progress> progress_;
  std::vector<std::string> announced_;
  // Last, so it stops before the state its handlers use goes.
  std::unique_ptr<HttpServer> server_;
};

// ---- startup_bundle ----------------------------------------------------------

TEST_F(FlowsTest, StartupLaunchesTheActiveBundle) {
  // The seed (9.0) is newer than the active bundle (1.0), yet a working active bundle wins and no
  // progress is reported.
  ship_seed("9.0");
  Bundle active = make_active("1.0");
  EXPECT_EQ(startup_bundle(resources(), record_progress()), active);
  EXPECT_THAT(progress_, IsEmpty());
  EXPECT_THAT(records(), ElementsAre("INFO launching installed bundle v1.0"));
}

TEST_F(FlowsTest, StartupInstallsTheSeedWhenTheActivePointerIsBroken) {
  // The active pointer names a directory without server.js, so startup treats it as broken and
  // installs the seed instead.
  ship_seed("1.5");
  fs::path empty_dir = bundles() / "v1.0";
  fs::create_directories(empty_dir);
  ASSERT_TRUE(set_active({.version = "1.0", .path = empty_dir}));

  auto bundle = startup_bundle(resources(), [&](Progress p) {
    // Shows that the seed install reports progress while it holds BUNDLE_OP.
    EXPECT_FALSE(bundle_op_free()) << "progress arrives while BUNDLE_OP is held";
    progress_.push_back(std::move(p));
  });
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(*bundle, (Bundle{.version = "1.5", .path = bundles() / "v1.5"}));
  EXPECT_EQ(installed_bundle(), bundle.value());
  // The seed install reports only Preparing with its version and then Installing; there is no
  // Checking or Downloading.
  EXPECT_THAT(progress_, ElementsAre(Progress{Progress::Preparing{.version = "1.5"}}, INSTALLING));
  // The pointer is read by this flow and again by the installer.
  std::string ignored = fmt::format("WARN cached bundle has no server.js ({}); ignoring pointer", empty_dir.string());
  EXPECT_THAT(records(), ElementsAre(ignored, ignored, "INFO bundle installed and active: v1.5",
                                     "INFO launching shipped bundle v1.5"));
}

TEST_F(FlowsTest, StartupFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> seed_archive;  // none: no seed shipped
    bool give_resource_dir;
    std::string error;
    std::vector<std::string> records;
  };
  // The first two cases fail with the same text and log nothing; only a seed that is present but
  // cannot be installed gets its own message and a warning.
  const Case cases[] = {
      {"no resource directory", bundle_zip("1.5"), false, "no Kestrune engine installed", {}},
      {"no seed bundle", std::nullopt, true, "no Kestrune engine installed", {}},
      {"seed install fails",
       build_zip({{.name = "README", .content = "no engine"}}),
       true,
       "bundle v1.5 has no server.js",
       {"WARN shipped bundle could not be installed: bundle v1.5 has no server.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home directory and resource directory, and cleared logs, so nothing
    // carries over between cases.
    kestrune::testing::ScopedTempHome home;
    ScopedTempDir resource_dir;
    if (c.seed_archive) {
      write_file(resource_dir.path() / "seed-bundle" / "version", "1.5");
      write_file(resource_dir.path() / "seed-bundle" / "bundle.zip", *c.seed_archive);
    }
    logs_.clear();
    // Passes an empty progress callback; with nothing to install, no progress is expected either
    // way.
    auto bundle = startup_bundle(c.give_resource_dir ? std::optional(resource_dir.path()) : std::nullopt, {});
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), c.error);
    EXPECT_EQ(records(), c.records);
    // On failure no active pointer has been written.
    EXPECT_FALSE(fs::exists(home.data_dir() / "active.json"));
  }
}

// ---- ensure_bundle -----------------------------------------------------------

TEST_F(FlowsTest, EnsureDownloadsVerifiesAndActivates) {
  publish({.version = "2.0.0"});
  // With a pending pointer to the same version, activation consumes it, so pending.json is gone
  // afterwards.
  make_pending("2.0.0");  // the same version pending: activation takes it over
  auto bundle = ensure_bundle(
      APP_VERSION,
      [&](Progress p) {
        EXPECT_FALSE(bundle_op_free());
        progress_.push_back(std::move(p));
      },
      settings());
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(*bundle, (Bundle{.version = "2.0.0", .path = bundles() / "v2.0.0"}));
  EXPECT_EQ(installed_bundle(), bundle.value());
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  std::uint64_t size = archive_.size();
  // Download progress is reported at 0 and at the full size (the archive length), bracketed by
  // Checking and Installing.
  EXPECT_THAT(progress_, ElementsAre(CHECKING, Progress{Progress::Downloading{.received = 0, .total = size}},
                                     Progress{Progress::Downloading{.received = size, .total = size}}, INSTALLING));
  EXPECT_THAT(requested(), ElementsAre("/manifest.json", "/archive/2.0.0.zip"));
  EXPECT_THAT(lock_free(), ElementsAre(false, false)) << "held across both requests";
}

TEST_F(FlowsTest, EnsureKeepsTheActiveBundleWhenTheManifestNamesIt) {
  // The manifest names the version already active, so only the manifest is fetched and the active
  // bundle is returned unchanged, with no log.
  Bundle active = make_active("2.0.0");
  publish({.version = "2.0.0"});
  EXPECT_EQ(ensure_bundle(APP_VERSION, record_progress(), settings()), active);
  EXPECT_THAT(progress_, ElementsAre(CHECKING));
  EXPECT_THAT(records(), IsEmpty());
  EXPECT_THAT(requested(), ElementsAre("/manifest.json"));
}

TEST_F(FlowsTest, EnsureActivatesAnOlderManifestVersion) {
  // ensure_bundle activates whatever the manifest names, even a lower version, as long as it
  // differs from the active one.
  make_active("2.0.0");
  publish({.version = "1.9.0"});
  auto bundle = ensure_bundle(APP_VERSION, {}, settings());
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(installed_bundle(), (Bundle{.version = "1.9.0", .path = bundles() / "v1.9.0"}));
}

TEST_F(FlowsTest, EnsureFallsBackToTheCachedBundle) {
  // Nothing is published yet, so the manifest fetch is refused and the cached active bundle is
  // returned, with a warning.
  Bundle active = make_active("1.0");
  EXPECT_EQ(ensure_bundle(APP_VERSION, record_progress(), settings()), active);
  EXPECT_THAT(progress_, ElementsAre(CHECKING));
  // The client's own text follows; it tells how long the attempt took.
  EXPECT_THAT(records(), ElementsAre(StartsWith("WARN OTA update skipped, running cached v1.0: manifest fetch failed: "
                                                "Failed to connect to 127.0.0.1 port 1")));

  // Any later step's failure falls back the same way, here a refusal.
  logs_.clear();
  // Requires 9.0 while the app is 1.0.2; with an active bundle this refusal also falls back, and
  // the message names the server to get the app from.
  publish({.version = "2.0", .min_app_version = "9.0"});
  EXPECT_EQ(ensure_bundle(APP_VERSION, {}, settings()), active);
  EXPECT_THAT(records(), ElementsAre("WARN OTA update skipped, running cached v1.0: engine v2.0 requires Kestrune "
                                     "9.0 or newer (this is 1.0.2); download the latest app from " +
                                     server_->url()));
}

TEST_F(FlowsTest, EnsureRefusesAnOldLauncherNamingItsServer) {
  // Without an active bundle there is nothing to fall back on, so the refusal becomes the error,
  // prefixed with "Couldn't download the Kestrune engine: ".
  HttpServer& server = publish({.version = "2.0", .min_app_version = "1.0.10"});
  auto bundle = ensure_bundle(APP_VERSION, {}, settings());
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(), fmt::format("Couldn't download the Kestrune engine: engine v2.0 requires Kestrune 1.0.10 "
                                        "or newer (this is 1.0.2); download the latest app from {}",
                                        server.url()));
  EXPECT_THAT(requested(), ElementsAre("/manifest.json"));
  // Not even the data directory was created.
  EXPECT_FALSE(fs::exists(data_dir())) << "no pointer written, nothing unpacked";
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(FlowsTest, EnsureWithADigestMismatchInstallsNothing) {
  // The archive is fetched before the digest is checked; the mismatch then stops the flow before
  // anything is unpacked.
  publish({.version = "2.0", .wrong_digest = true});
  auto bundle = ensure_bundle(APP_VERSION, {}, settings());
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(),
            fmt::format("Couldn't download the Kestrune engine: SHA-256 mismatch (expected {}, got {})",
                        kestrune::testing::sha256_hex(archive_ + "x"), kestrune::testing::sha256_hex(archive_)));
  EXPECT_THAT(requested(), ElementsAre("/manifest.json", "/archive/2.0.zip"));
  EXPECT_FALSE(fs::exists(data_dir())) << "no pointer written, nothing unpacked";
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(FlowsTest, BothFlowsVerifyUnderTheSettingsKey) {
  // The server signs with the test key; these settings trust another one.
  publish({.version = "2.0"});
  // Only the key differs from the normal settings, so a failure here comes from signature
  // verification alone.
  ClientSettings other_key = settings();
  other_key.public_key_hex = Signer::generate().public_key_hex();
  // Only the start of the text is fixed; the verifier supplies the rest.
  const std::string refused = "Ed25519 verification failed: ";

  auto bundle = ensure_bundle(APP_VERSION, {}, other_key);
  ASSERT_FALSE(bundle);
  EXPECT_THAT(bundle.error(), StartsWith("Couldn't download the Kestrune engine: " + refused));
  EXPECT_FALSE(fs::exists(data_dir())) << "no pointer written, nothing unpacked";

  // prepare_update needs a running bundle, so one is made active first.
  make_active("1.0");
  Status prepared = prepare_update(APP_VERSION, std::nullopt, record_ready(), other_key);
  ASSERT_FALSE(prepared);
  EXPECT_THAT(prepared.error(), StartsWith(refused));
  // Neither a pending pointer nor a v2.0 directory is left behind.
  EXPECT_FALSE(pending_bundle());
  EXPECT_FALSE(fs::exists(bundles() / "v2.0"));
}

// ---- activate_pending --------------------------------------------------------

TEST_F(FlowsTest, ActivatePending) {
  make_active("1.0");
  Bundle pending = make_pending("2.0");
  // Returns the pending bundle, makes it active and removes pending.json.
  EXPECT_EQ(activate_pending(), pending);
  EXPECT_EQ(installed_bundle(), pending);
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  EXPECT_THAT(records(), ElementsAre("INFO activating downloaded bundle v2.0"));
}

TEST_F(FlowsTest, ActivatePendingWithNothingToActivate) {
  // With no pending.json the call fails with this user-facing text.
  EXPECT_EQ(activate_pending().error(), "No update is ready to refresh.");  // no pending.json

  Bundle active = make_active("1.0");
  // A pending pointer equal to the active bundle counts as nothing to activate, and its file is
  // left as it was.
  set_pending(active);
  std::string kept = pointer("pending.json");
  EXPECT_EQ(activate_pending().error(), "No update is ready to refresh.");
  EXPECT_EQ(pointer("pending.json"), kept);
  EXPECT_THAT(records(), IsEmpty());
}

// The two halves of a switch: nothing is written until the new bundle is
// confirmed, and a bundle made pending in between stays pending.
TEST_F(FlowsTest, ASwitchWritesThePointersOnlyWhenConfirmed) {
  make_active("1.0");
  Bundle next = make_pending("2.0");
  const std::string active_before = pointer("active.json");
  const std::string pending_before = pointer("pending.json");
  // pending_to_activate only reads: both pointer files are unchanged afterwards.
  ASSERT_EQ(pending_to_activate(), next);
  EXPECT_EQ(pointer("active.json"), active_before);
  EXPECT_EQ(pointer("pending.json"), pending_before);

  Bundle newer = make_pending("3.0");  // a background update meanwhile
  // Confirming 2.0 makes it active but leaves the newer pending 3.0 pointer in place, because it
  // names a different bundle.
  ASSERT_TRUE(confirm_active(next));
  EXPECT_EQ(installed_bundle(), next);
  EXPECT_EQ(pending_bundle(), newer);

  // Confirming the bundle that is itself pending makes it active and clears pending.json.
  ASSERT_TRUE(confirm_active(newer));
  EXPECT_EQ(installed_bundle(), newer);
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
}

// ---- prepare_update ----------------------------------------------------------

TEST_F(FlowsTest, PrepareWithoutARunningBundle) {
  make_pending("2.0");
  ship_seed("3.0");
  // Without an active bundle the run stops before any work: no seed install, no announcement, no
  // log, and the pending pointer is kept.
  EXPECT_EQ(prepare_update(APP_VERSION, resources(), record_ready(), settings()).error(), "no running bundle");
  EXPECT_THAT(announced_, IsEmpty());
  EXPECT_THAT(records(), IsEmpty());  // not even the failed update check
  EXPECT_EQ(pending_bundle()->version, "2.0");
}

TEST_F(FlowsTest, PrepareDownloadsANewManifestBundleAsPending) {
  make_active("1.0");
  publish({.version = "2.0"});
  // A new version is downloaded as pending only; the active bundle stays at 1.0 until a refresh.
  ASSERT_TRUE(prepare_update(APP_VERSION, std::nullopt, record_ready(), settings()));
  EXPECT_EQ(pending_bundle(), (Bundle{.version = "2.0", .path = bundles() / "v2.0"}));
  EXPECT_EQ(installed_bundle()->version, "1.0");
  EXPECT_THAT(announced_, ElementsAre("2.0"));
  EXPECT_THAT(records(), ElementsAre("INFO downloading Kestrune 2.0 (running v1.0)",
                                     "INFO bundle downloaded, waiting for refresh: v2.0", "INFO update ready: v2.0"));
}

TEST_F(FlowsTest, PrepareAnnouncesAnAlreadyPendingManifestBundleOnce) {
  make_active("1.0");
  make_pending("2.0");
  // The manifest names the pending version, so it is announced once, for being pending, and not
  // downloaded again.
  publish({.version = "2.0"});
  ASSERT_TRUE(prepare_update(APP_VERSION, std::nullopt, record_ready(), settings()));
  EXPECT_THAT(announced_, ElementsAre("2.0"));
  EXPECT_THAT(records(), ElementsAre("INFO update ready: v2.0",
                                     "INFO manifest v2.0 is already running or pending (running v1.0)"));
  EXPECT_THAT(requested(), ElementsAre("/manifest.json"));
}

TEST_F(FlowsTest, PrepareAnnouncesEachNewVersionAndTheNextRunAgain) {
  make_active("1.0");
  make_pending("1.1");
  ship_seed("1.5");
  publish({.version = "2.0"});
  ASSERT_TRUE(prepare_update(APP_VERSION, resources(), record_ready(), settings()));
  // Each newly pending version is announced in turn: the 1.1 already pending, then the installed
  // seed 1.5, then the downloaded 2.0, which ends as the pending one.
  EXPECT_THAT(announced_, ElementsAre("1.1", "1.5", "2.0"));
  EXPECT_EQ(pending_bundle()->version, "2.0");

  // The next run announces what is still pending once more, and only once.
  announced_.clear();
  ASSERT_TRUE(prepare_update(APP_VERSION, resources(), record_ready(), settings()));
  // On the second run 2.0 is already pending and the manifest names it too, so 2.0 is announced
  // once and nothing else is.
  EXPECT_THAT(announced_, ElementsAre("2.0"));
}

TEST_F(FlowsTest, PrepareInstallsANewerSeedAndSkipsAManifestBelowIt) {
  make_active("1.0");
  ship_seed("1.5");
  // The seed 1.5 is newer than the active 1.0 and becomes pending; the manifest's 1.2 is below it,
  // so the manifest is fetched but its archive is not.
  publish({.version = "1.2"});
  ASSERT_TRUE(prepare_update(APP_VERSION, resources(), record_ready(), settings()));
  EXPECT_EQ(pending_bundle(), (Bundle{.version = "1.5", .path = bundles() / "v1.5"}));
  EXPECT_THAT(announced_, ElementsAre("1.5"));
  EXPECT_THAT(records(), ElementsAre("INFO bundle downloaded, waiting for refresh: v1.5", "INFO update ready: v1.5",
                                     "INFO manifest v1.2 is already running or pending (running v1.0)"));
  EXPECT_THAT(requested(), ElementsAre("/manifest.json"));
}

TEST_F(FlowsTest, PrepareDownloadRule) {
  // Whether the manifest's bundle is fetched, by the active, pending and
  // seed versions around it. Lower versions are fetched too (a server-side
  // rollback) unless the shipped seed is higher.
  struct Case {
    std::string active;
    std::optional<std::string> pending;
    std::optional<std::string> seed;
    std::string manifest;
    bool downloads;
  };
  // Trace of one row: active 2.0, seed 1.5, manifest 1.0, gives no download because 1.0 is below
  // the seed; with no seed (the row above) the same 1.0 is fetched. A seed below the active
  // version is not itself made pending, so the pending version is "-" unless something was
  // downloaded.
  const Case cases[] = {
      {"2.0", std::nullopt, std::nullopt, "2.0", false},   // running
      {"2.0", "3.0", std::nullopt, "3.0", false},          // pending
      {"2.0", std::nullopt, std::nullopt, "3.0", true},    // newer
      {"2.0", std::nullopt, std::nullopt, "1.0", true},    // older, no seed
      {"2.0", std::nullopt, "1.5", "1.0", false},          // older than the seed
      {"2.0", std::nullopt, "1.5", "1.5", true},           // as old as the seed
      {"2.0", std::nullopt, "1.5", "1.7", true},           // older than active, newer than the seed
      {"2.0", "3.0", std::nullopt, "2.5", true},           // replaces a different pending one
      {"2.0", std::nullopt, std::nullopt, "2.0.0", true},  // equality is of the texts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("active {} pending {} seed {} manifest {}", c.active, c.pending.value_or("-"),
                             c.seed.value_or("-"), c.manifest));
    // A fresh home and a fresh server per case, so requests and pointers of earlier cases do not
    // count.
    kestrune::testing::ScopedTempHome home;
    ScopedTempDir resource_dir;
    server_.reset();
    make_active(c.active);
    if (c.pending) make_pending(*c.pending);
    if (c.seed) {
      write_file(resource_dir.path() / "seed-bundle" / "version", *c.seed);
      write_file(resource_dir.path() / "seed-bundle" / "bundle.zip", bundle_zip(*c.seed));
    }
    publish({.version = c.manifest});
    ASSERT_TRUE(prepare_update(APP_VERSION, resource_dir.path(), {}, settings()));
    // Two requests, the manifest and then the archive, mean the bundle was downloaded.
    bool downloaded = requested().size() == 2;
    EXPECT_EQ(downloaded, c.downloads);
    auto pending = pending_bundle();
    // After a download the manifest version is pending; otherwise the pending pointer is what the
    // case started with, or none.
    EXPECT_EQ(pending ? pending->version : "-", c.downloads ? c.manifest : c.pending.value_or("-"));
  }
}

TEST_F(FlowsTest, PrepareEndsQuietlyWhenTheManifestCannotBeUsed) {
  make_active("1.0");
  make_pending("1.1");
  // A manifest that cannot be fetched is only logged as a warning; the run still succeeds after
  // announcing the version already pending.
  ASSERT_TRUE(prepare_update(APP_VERSION, std::nullopt, record_ready(), settings()));
  EXPECT_THAT(announced_, ElementsAre("1.1"));
  EXPECT_THAT(records(), ElementsAre("INFO update ready: v1.1",
                                     StartsWith("WARN update check failed: manifest fetch failed: Failed to connect")));

  // Too old a launcher: refused even for a version already pending.
  for (std::string version : {"2.0", "1.1"}) {
    SCOPED_TRACE(version);
    logs_.clear();
    announced_.clear();
    server_.reset();
    // A version that needs a newer app is refused before its archive is fetched, even when it
    // equals the pending 1.1, and the run still succeeds.
    publish({.version = version, .min_app_version = "1.0.10"});
    ASSERT_TRUE(prepare_update(APP_VERSION, std::nullopt, record_ready(), settings()));
    EXPECT_THAT(announced_, ElementsAre("1.1"));
    EXPECT_THAT(records(),
                ElementsAre("INFO update ready: v1.1",
                            fmt::format("WARN bundle v{} needs Kestrune 1.0.10 or newer (this is 1.0.2)", version)));
    EXPECT_THAT(requested(), ElementsAre("/manifest.json"));
  }
  // The pending pointer survived all three runs.
  EXPECT_EQ(pending_bundle()->version, "1.1");
}

TEST_F(FlowsTest, PrepareWithADigestMismatchTouchesNothing) {
  make_active("1.0");
  make_pending("1.1");
  publish({.version = "2.0", .wrong_digest = true});
  std::string active_before = pointer("active.json"), pending_before = pointer("pending.json");
  // Unlike a manifest that cannot be fetched or used, a digest mismatch on the downloaded archive
  // is returned as an error.
  auto status = prepare_update(APP_VERSION, std::nullopt, record_ready(), settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            fmt::format("SHA-256 mismatch (expected {}, got {})", kestrune::testing::sha256_hex(archive_ + "x"),
                        kestrune::testing::sha256_hex(archive_)));
  EXPECT_EQ(pointer("active.json"), active_before);
  EXPECT_EQ(pointer("pending.json"), pending_before);
  std::vector<std::string> dirs;
  for (const auto& entry : fs::directory_iterator(bundles())) dirs.push_back(entry.path().filename().string());
  // No v2.0 and no staging directory were left.
  EXPECT_THAT(dirs, UnorderedElementsAre("v1.0", "v1.1"));
  EXPECT_THAT(announced_, ElementsAre("1.1"));
  // The pending 1.1 was announced before the download began, so it stays announced even though the
  // run failed.
  EXPECT_THAT(records(), ElementsAre("INFO update ready: v1.1", "INFO downloading Kestrune 2.0 (running v1.0)"));
}

TEST_F(FlowsTest, PrepareFailsWithTheSeedInstallsOwnText) {
  make_active("1.0");
  // A seed archive without server.js: the run fails with the installer's text before the manifest
  // is fetched, so nothing is requested or announced.
  ship_seed("1.5", build_zip({{.name = "README", .content = "no engine"}}));
  publish({.version = "2.0"});
  EXPECT_EQ(prepare_update(APP_VERSION, resources(), record_ready(), settings()).error(),
            "bundle v1.5 has no server.js");
  EXPECT_THAT(announced_, IsEmpty());
  EXPECT_THAT(requested(), IsEmpty());
}

TEST_F(FlowsTest, PrepareLocksOnlyAroundItsInstalls) {
  make_active("1.0");
  publish({.version = "2.0"});
  ASSERT_TRUE(prepare_update(
      APP_VERSION, std::nullopt, [&](const std::string&) { note_lock(); }, settings()));
  // Each note is true, so BUNDLE_OP was free during the manifest fetch, the archive fetch and the
  // on_ready callback; compare ensure_bundle, which holds it across both requests.
  EXPECT_THAT(lock_free(), ElementsAre(true, true, true));  // manifest, archive, on_ready
}

// ---- concurrency -------------------------------------------------------------

TEST_F(FlowsTest, OverlappingRunsInstallTheSameBundleOnce) {
  make_active("1.0");
  HttpServer& server = publish({.version = "2.0"});
  // The archive is answered only once both runs asked for it, so both have
  // decided to download before either installs.
  std::mutex mutex;
  std::condition_variable both_asked;
  int asking = 0;
  // The archive handler blocks until both runs have asked; notify_all wakes the one already
  // waiting. The ten-second limit keeps the test from hanging if only one request arrives.
  server.serve("/archive/2.0.zip", [&](const RecordedRequest&) {
    std::unique_lock lock(mutex);
    ++asking;
    both_asked.notify_all();
    both_asked.wait_for(lock, std::chrono::seconds(10), [&] { return asking == 2; });
    return Reply{.body = archive_};
  });

  std::atomic<int> announcements = 0;
  const ClientSettings client = settings();
  // Both runs share the same client settings and count announcements in an atomic, as they call
  // back from different threads.
  auto run = [&] {
    return prepare_update(
        APP_VERSION, std::nullopt, [&](const std::string&) { ++announcements; }, client);
  };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  Status a = first.get(), b = second.get();
  server_.reset();  // its threads end before the state they share with this test goes
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Read after the server has stopped, so no handler is still changing it.
  EXPECT_EQ(asking, 2) << "both runs decided to download before either installed";
  EXPECT_EQ(pending_bundle(), (Bundle{.version = "2.0", .path = bundles() / "v2.0"}));
  auto all = records();
  // Both runs log the download, but only one install message appears, and both succeed with 2.0
  // pending.
  EXPECT_EQ(std::count(all.begin(), all.end(), "INFO downloading Kestrune 2.0 (running v1.0)"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "INFO bundle downloaded, waiting for refresh: v2.0"), 1);
  EXPECT_EQ(announcements, 2);  // each run announces it once
}

TEST_F(FlowsTest, PruneRacingAnInstallLeavesTheInstallWhole) {
  Bundle active = make_active("1.0");
  make_bundle("0.9");
  // Enough files that the extraction takes a while.
  std::vector<ZipEntry> files;
  // 1500 small files are enough that the extraction takes a while.
  for (int i = 0; i < 1500; ++i) files.push_back({.name = fmt::format("lib/m{}.js", i), .content = "x"});
  publish({.version = "2.0", .more_files = files});

  std::atomic<bool> done = false;
  std::atomic<int> prunes = 0;
  // The pruner keeps running prune_inactive with only the old active bundle to keep, so it
  // competes with the install for the whole time the update runs.
  std::thread pruner([&] {
    while (!done.load()) {
      prune_inactive(active);
      ++prunes;
    }
  });
  Status status = prepare_update(APP_VERSION, std::nullopt, {}, settings());
  done = true;
  pruner.join();
  ASSERT_TRUE(status) << status.error();
  // At least two prune passes ran during the update.
  EXPECT_GT(prunes.load(), 1);

  EXPECT_EQ(pending_bundle(), (Bundle{.version = "2.0", .path = bundles() / "v2.0"}));
  int extracted = 0;
  for (const auto& entry : fs::directory_iterator(bundles() / "v2.0" / "lib")) extracted += entry.is_regular_file();
  // Every one of the 1500 files is present: the pruner removed none of the new bundle's files
  // while it was being unpacked.
  EXPECT_EQ(extracted, 1500);
  EXPECT_FALSE(fs::exists(bundles() / "staging"));
  // Only the old bundle was ever pruned: never "staging" nor the new one.
  auto all = records();
  // Exactly one record mentions pruning, the one for v0.9, so no pass touched staging or v2.0 and
  // no removal failed.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.find("prune") != r.npos; }), 1);
  EXPECT_THAT(all, ::testing::Contains(fmt::format("INFO pruned old bundle {}", (bundles() / "v0.9").string())));
}

// ---- prune_inactive ----------------------------------------------------------

TEST_F(FlowsTest, PruneRemovesOnlyOldBundlesAndStaging) {
  Bundle keep = make_active("2.0");
  Bundle pending = make_pending("3.0");
  make_bundle("1.0");
  // "vendor" and "v" start with "v" like bundle directories and are removed; "notes" is not;
  // "staging" is removed by name.
  for (std::string dir : {"vendor", "staging", "notes", "v"}) fs::create_directories(bundles() / dir / "inner");
  // Plain files stay even when their names start with "v".
  write_file(bundles() / "v-file", "a plain file");
  write_file(bundles() / "readme", "a plain file");

  prune_inactive(keep);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bundles())) left.push_back(entry.path().filename().string());
  // The kept bundle and the pending one survive, along with everything that is neither a "v"
  // directory nor staging.
  EXPECT_THAT(left, UnorderedElementsAre("v2.0", "v3.0", "notes", "v-file", "readme"));
  std::vector<std::string> pruned;
  for (const auto& r : logs_.records(LOG_TARGET)) pruned.push_back(r.message);
  EXPECT_THAT(pruned, UnorderedElementsAre(fmt::format("pruned old bundle {}", (bundles() / "v1.0").string()),
                                           fmt::format("pruned old bundle {}", (bundles() / "vendor").string()),
                                           fmt::format("pruned old bundle {}", (bundles() / "staging").string()),
                                           fmt::format("pruned old bundle {}", (bundles() / "v").string())));
}

TEST_F(FlowsTest, PruneKeepsBundlesWhosePathEndsInASeparator) {
  Bundle keep = make_bundle("2.0");
  // Turns ".../v2.0" into ".../v2.0/".
  keep.path /= "";  // ".../v2.0/"
  Bundle pending = make_bundle("3.0");
  // The pending pointer ends in "/." and must still match the v3.0 directory.
  ASSERT_TRUE(set_pending({.version = "3.0", .path = pending.path / "."}));
  prune_inactive(keep);
  EXPECT_TRUE(fs::exists(keep.path / "server.js"));
  EXPECT_TRUE(fs::exists(pending.path / "server.js"));
  EXPECT_THAT(records(), IsEmpty());
}

// ".../v2.0/public/.." is the directory v2.0 itself, not a name "..".
TEST_F(FlowsTest, PruneKeepsBundlesWhosePathStepsBackOutOfASubdirectory) {
  Bundle keep = make_bundle("2.0");
  Bundle pending = make_bundle("3.0");
  fs::create_directories(keep.path / "public");
  fs::create_directories(pending.path / "public");
  // ".../v2.0/public/.." has to be read as v2.0 itself, or the kept bundle would be pruned.
  keep.path = keep.path / "public" / "..";
  ASSERT_TRUE(set_pending({.version = "3.0", .path = pending.path / "public" / ".."}));
  prune_inactive(keep);
  EXPECT_TRUE(fs::exists(bundles() / "v2.0" / "server.js"));
  EXPECT_TRUE(fs::exists(bundles() / "v3.0" / "server.js"));
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(FlowsTest, PruneDoesNotProtectABrokenPendingPointer) {
  Bundle keep = make_active("2.0");
  fs::path broken = bundles() / "v3.0";
  fs::create_directories(broken);
  // The pending pointer names a directory without server.js, so it does not protect that directory
  // and v3.0 is pruned.
  ASSERT_TRUE(set_pending({.version = "3.0", .path = broken}));
  prune_inactive(keep);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(keep.path / "server.js"));
}

TEST_F(FlowsTest, PruneSkipsAnEntryThatCannotBeReadAndGoesOn) {
  Bundle keep = make_active("2.0");
  for (const char* version : {"1.0", "1.1", "1.2", "1.3", "1.4"}) make_bundle(version);
  {
    std::lock_guard lock(FAILING_MUTEX);
    // Only listings of the bundles directory fail, and the per-handle counts start from zero.
    FAILING_LISTING = bundles().string();
    FAILING_READS = {2, 4};  // of seven: ".", "..", the kept bundle and four old ones
    READS_SO_FAR.clear();
  }
  prune_inactive(keep);
  {
    std::lock_guard lock(FAILING_MUTEX);
    // Cleared before the check below lists the same directory, so that listing reads everything.
    FAILING_LISTING.clear();
  }
  // Two entries were lost to the failed reads; every other old one is gone.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bundles())) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(std::ranges::find(left, "v2.0") != left.end());
  // Which two entries were lost depends on the listing order, so only bounds are checked: the kept
  // v2.0 plus at most two others remain, and at least three old bundles were pruned with a record
  // each.
  EXPECT_LE(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_GE(logs_.records(LOG_TARGET).size(), 3u);
}

TEST_F(FlowsTest, PruneReportsAFailedRemovalAndGoesOn) {
  Bundle keep = make_active("2.0");
  fs::path stuck = bundles() / "v1.0";
  // write_file creates the inner directory, which is then made hard to empty.
  write_file(stuck / "inner" / "file", "x");
  make_bundle("1.5");
  // A read-only directory stops an ordinary user; root needs an immutable file.
  std::string reason;
  UniqueFd fd;
  // An ordinary user cannot delete a file inside a read-only directory; root ignores that, so for
  // root the file is marked immutable instead, and the test skips where the filesystem does not
  // allow it.
  if (::geteuid() != 0) {
    fs::permissions(stuck / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    reason = "Permission denied";
  } else {
    fd = UniqueFd(::open((stuck / "inner" / "file").c_str(), O_RDONLY));
    int flags = FS_IMMUTABLE_FL;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable files here";
    reason = "Operation not permitted";
  }
  prune_inactive(keep);
  // Undoing the immutable flag and the permissions lets the temporary home be removed afterwards.
  if (fd.valid()) {
    int flags = 0;
    ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    fd.reset();
  }
  fs::permissions(stuck / "inner", fs::perms::owner_all);
  // The failed removal is logged with its cause and pruning goes on to v1.5.
  EXPECT_THAT(records(), UnorderedElementsAre(fmt::format("WARN prune {}: {}", stuck.string(), reason),
                                              fmt::format("INFO pruned old bundle {}", (bundles() / "v1.5").string())));
}

// ---- ota_status and pending_update -------------------------------------------

TEST_F(FlowsTest, OtaStatus) {
  // The manifest URL is the client's server plus "/manifest.json", even when nothing listens
  // there.
  std::string manifest_url = fmt::format("{}/manifest.json", UNREACHABLE);
  EXPECT_EQ(json::to_compact(ota_status(settings())),
            fmt::format(R"({{"activePath":null,"activeVersion":null,"manifestUrl":"{}","pendingVersion":null}})",
                        manifest_url));

  // A pending bundle is not reported while nothing is active.
  make_pending("2.0");  // pending but nothing active
  EXPECT_EQ(json::to_compact(ota_status(settings())),
            fmt::format(R"({{"activePath":null,"activeVersion":null,"manifestUrl":"{}","pendingVersion":null}})",
                        manifest_url));

  // With an active bundle, its path and version and the pending version all show.
  Bundle active = make_active("1.0");
  EXPECT_EQ(json::to_compact(ota_status(settings())),
            fmt::format(R"({{"activePath":"{}","activeVersion":"1.0","manifestUrl":"{}","pendingVersion":"2.0"}})",
                        active.path.string(), manifest_url));
}

TEST_F(FlowsTest, PendingUpdate) {
  // No active bundle means no pending update, and nothing is logged.
  make_pending("2.0");
  EXPECT_EQ(pending_update(), std::nullopt);  // nothing active
  EXPECT_THAT(records(), IsEmpty());

  Bundle active = make_active("1.0");
  EXPECT_EQ(pending_update(), "2.0");
  // A pending pointer equal to the active bundle means there is no update.
  set_pending(active);
  EXPECT_EQ(pending_update(), std::nullopt);
  // Only the two calls made with an active bundle log at debug level, each with its result.
  EXPECT_THAT(logs_.records(LOG_TARGET),
              ElementsAre(kestrune::testing::LogRecord{log::Level::Debug, std::string(LOG_TARGET),
                                                       R"(pending_update requested: Some("2.0"))"},
                          kestrune::testing::LogRecord{log::Level::Debug, std::string(LOG_TARGET),
                                                       "pending_update requested: None"}));
}

}  // namespace
}  // namespace kestrune::bundle_manager
