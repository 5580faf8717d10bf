/*
 * Tests the application context that is built from the build constants. It covers command
 * permission checks across page origins and window labels, the resolved manifests and grants,
 * configuration and package values, embedded Brotli assets and their error texts, the decoded
 * window icon, creation on a dedicated thread, and semantic version parsing. Most tests share the
 * one context returned by context(), while the updater and thread tests build their own with
 * generate_context. PAGES and allowed() together give the expected outcome for each command,
 * independently of the ACL under test.
 */
#include "context/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "build_constants.h"
#include "identity.h"
#include "support/temp_home.h"

namespace kestrune::context {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::read_file;

// Used to read the launcher files and the small icon from the source tree, so the embedded copies
// can be compared byte for byte.
const fs::path SOURCE_DIR = KESTRUNE_SOURCE_DIR;

const shell::Context& context() {
  // A function-local static is built on the first call and reused by every later call, so all
  // tests read the same context; C++ makes that first initialisation thread-safe.
  static const shell::Context made = inner(build::CONSTANTS);
  return made;
}

// The command permissions as pages meet them.
struct PageCase {
  // Also read by allowed(): only a name starting with "engine" marks the case as the engine
  // origin.
  const char* name;
  // Kind and URL as passed to check_command.
  shell::Page page;
};

// The engine's origin is the test build's engine port.
std::string at_engine(std::string_view format) { return fmt::format(fmt::runtime(format), identity::ENGINE_PORT); }

// Only the local page and the four "engine" cases should pass for LocalAndEngine commands. The
// rest are near misses of the engine origin: the localhost host name, the https scheme, the
// development port, a userinfo segment that puts the engine port before an '@', an unrelated
// origin, and a remote page using the local page's URL.
const PageCase PAGES[] = {
    {"local page", {shell::PageKind::Local, "app://localhost/index.html"}},
    {"engine root", {shell::PageKind::Remote, at_engine("http://127.0.0.1:{}/")}},
    {"engine without slash", {shell::PageKind::Remote, at_engine("http://127.0.0.1:{}")}},
    {"engine path query fragment",
     {shell::PageKind::Remote, at_engine("http://127.0.0.1:{}/app/settings?tab=2&x=%20#top")}},
    {"engine deep path", {shell::PageKind::Remote, at_engine("http://127.0.0.1:{}/a/b/c.html#")}},
    {"localhost", {shell::PageKind::Remote, at_engine("http://localhost:{}/")}},
    {"https", {shell::PageKind::Remote, at_engine("https://127.0.0.1:{}/")}},
    {"development port", {shell::PageKind::Remote, "http://127.0.0.1:47230/"}},
    {"userinfo trick", {shell::PageKind::Remote, at_engine("http://127.0.0.1:{}@example.com/")}},
    {"unrelated origin", {shell::PageKind::Remote, "https://example.com/"}},
    {"remote page claiming the local address", {shell::PageKind::Remote, "app://localhost/index.html"}},
};

// Which pages a command is expected to be reachable from.
enum class Reach { LocalOnly, LocalAndEngine, Nobody };

// The local flag comes from the page kind and the engine flag from the case name, so "remote page
// claiming the local address" counts as neither: its kind is Remote and its name does not start
// with "engine".
bool allowed(Reach reach, const PageCase& page) {
  const bool local = page.page.kind == shell::PageKind::Local;
  const bool engine = std::string_view(page.name).starts_with("engine");
  switch (reach) {
    case Reach::LocalOnly: return local;
    case Reach::LocalAndEngine: return local || engine;
    case Reach::Nobody: return false;
  }
  // Not reached for the three enumerators; it gives the function a return on every path.
  return false;
}

// Every command meets every page in three window labels, including the empty one: 16 commands × 11
// pages × 3 windows = 528 checks. The window never changes the expected outcome because every
// grant allows window "*".
TEST(ContextPermissions, CommandsByPageOriginAndWindow) {
  const struct {
    const char* command;
    Reach reach;
  } commands[] = {
      {"app_update_ready", Reach::LocalAndEngine},
      {"apply_pending_update", Reach::LocalAndEngine},
      {"launcher_retry", Reach::LocalOnly},
      {"launcher_status", Reach::LocalOnly},
      {"ota_status", Reach::LocalAndEngine},
      {"pending_update", Reach::LocalAndEngine},
      {"restart_to_update", Reach::LocalAndEngine},
      // The shell's own commands reach both kinds of page, nothing else.
      {"event.listen", Reach::LocalAndEngine},
      {"window.start_dragging", Reach::LocalAndEngine},
      {"webview.set_webview_zoom", Reach::LocalAndEngine},
      {"notification.notify", Reach::LocalAndEngine},
      // No page writes to the launcher's log or drives the self-update.
      {"log.log", Reach::Nobody},
      {"updater.check", Reach::Nobody},
      {"updater.download_and_install", Reach::Nobody},
      // Names are exact.
      {"Launcher_Status", Reach::Nobody},
      {"launcher_status ", Reach::Nobody},
  };
  for (const auto& command : commands) {
    for (const PageCase& page : PAGES) {
      for (std::string_view window : {"main", "settings", ""}) {
        auto result = shell::check_command(context().acl, command.command, page.page, window);
        // The trace covers the expectations that follow, so a failure names the command, the page
        // and the window.
        SCOPED_TRACE(fmt::format("{} from {} in window '{}'", command.command, page.name, window));
        if (allowed(command.reach, page)) {
          EXPECT_TRUE(result.has_value()) << result.error();
        } else {
          // ASSERT stops the iteration here, so error() below is only read from a result that
          // holds an error.
          ASSERT_FALSE(result.has_value());
          // The refusal text is the same for unknown names, such as the case and trailing-space
          // variants, and for known names from pages without a grant.
          EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", command.command));
        }
      }
    }
  }
}

// Fourteen manifests with the app manifest first. The app manifest has no default set, and its
// permissions at indices 4 and 5 are an allow and deny pair for launcher_retry, each listing the
// command only on its own side.
TEST(ContextPermissions, ManifestsAndResolvedGrants) {
  const shell::Acl& acl = context().acl;
  ASSERT_EQ(acl.manifests.size(), 14u);
  const shell::PermissionManifest& app = acl.manifests.front();
  EXPECT_EQ(app.name, shell::APP_MANIFEST);
  EXPECT_FALSE(app.default_set.has_value());
  ASSERT_EQ(app.permissions.size(), 14u);
  EXPECT_EQ(app.permissions[4].identifier, "allow-launcher-retry");
  EXPECT_EQ(app.permissions[4].allow, std::vector<std::string>{"launcher_retry"});
  EXPECT_TRUE(app.permissions[4].deny.empty());
  EXPECT_EQ(app.permissions[5].identifier, "deny-launcher-retry");
  EXPECT_EQ(app.permissions[5].deny, std::vector<std::string>{"launcher_retry"});
  EXPECT_TRUE(app.permissions[5].allow.empty());

  // 111 shell and plugin commands plus the seven application commands; one
  // local grant each, and a remote one for all but the two launcher-page
  // commands. Nothing is denied.
  EXPECT_EQ(acl.allowed.size(), 118u);
  // No deny entries remain after resolution, even though the app manifest defines deny permissions
  // such as deny-launcher-retry.
  EXPECT_TRUE(acl.denied.empty());
  for (const auto& [command, grants] : acl.allowed) {
    SCOPED_TRACE(command);
    // 116 commands carry two grants and the two launcher commands carry one, which gives 116 × 2 +
    // 2 = 234 grants in all.
    bool local_only = command == "launcher_retry" || command == "launcher_status";
    ASSERT_EQ(grants.size(), local_only ? 1u : 2u);
    // The local grant always comes first, so grants[1] below is the remote one.
    EXPECT_EQ(grants[0].context.kind, shell::PageKind::Local);
    for (const shell::Grant& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"*"});
      EXPECT_TRUE(grant.webviews.empty());
    }
    if (!local_only) {
      // value() throws if the remote grant has no origin, which fails the test. The pattern pins
      // the scheme, host and engine port and leaves path, query and fragment open, which matches
      // the https and localhost refusals in the first test.
      const shell::UrlPattern& origin = grants[1].context.origin.value();
      EXPECT_EQ(origin.scheme, "http");
      EXPECT_EQ(origin.host, "127.0.0.1");
      EXPECT_EQ(origin.port, identity::ENGINE_PORT);
      EXPECT_EQ(origin.path, "*");
      EXPECT_EQ(origin.query, "*");
      EXPECT_EQ(origin.fragment, "*");
    }
  }
}

TEST(ContextConfiguration, IdentityPackageAndSettings) {
  const shell::Context& made = context();
  EXPECT_EQ(made.config.identity.product_name, "Kestrune");
  EXPECT_EQ(made.config.identity.main_binary_name, "Kestrune");
  EXPECT_EQ(made.config.identity.version, KESTRUNE_VERSION);
  EXPECT_EQ(made.config.identity.identifier, identity::APP_IDENTIFIER);
  // This dev URL matches the "development port" page case, which the permission test expects to be
  // refused.
  EXPECT_EQ(made.config.build.dev_url, "http://127.0.0.1:47230/");
  EXPECT_EQ(made.config.build.frontend_dir, "../launcher");

  EXPECT_FALSE(made.config.app.content_security_policy.has_value());
  EXPECT_FALSE(made.config.app.freeze_prototype);
  EXPECT_FALSE(made.config.app.asset_protocol);
  EXPECT_TRUE(made.config.app.global_page_api);
  EXPECT_EQ(made.pattern, shell::BridgePattern::Direct);
  // Neither icon is set here; the default window icon is checked separately in ContextIcon.
  EXPECT_FALSE(made.app_icon.has_value());
  EXPECT_FALSE(made.tray_icon.has_value());

  EXPECT_EQ(made.config.packaging.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(made.config.packaging.external_binaries, std::vector<std::string>{"binaries/node"});
  EXPECT_TRUE(made.config.packaging.resources.empty());

  EXPECT_EQ(made.package_info.name, "Kestrune");
  EXPECT_EQ(made.package_info.version, shell::parse_semantic_version(KESTRUNE_VERSION).value());
  // Parsing and printing the version gives back the exact build version text.
  EXPECT_EQ(shell::to_string(made.package_info.version), KESTRUNE_VERSION);
  EXPECT_EQ(made.package_info.authors, "Kestrune");
  EXPECT_EQ(made.package_info.description, "Kestrune desktop application");
  EXPECT_EQ(made.package_info.package_name, "kestrune");
}

TEST(ContextConfiguration, UpdaterIsTheOnePluginWithOneEndpointThenTheKey) {
  const auto& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const json::Value& updater = plugins.at("updater");
  // Compact JSON fixes both the key order and the contents: exactly one endpoint and the key text
  // as given.
  EXPECT_EQ(json::to_compact(updater),
            fmt::format(R"({{"endpoints":["{}"],"pubkey":"{}"}})", build::CONSTANTS.release_endpoint,
                        build::CONSTANTS.release_public_key));
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/updater/latest.json"));
  // This is the length of the key text as embedded, not of any decoded form.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  // Values of no build: the release pair comes from what the program passes,
  // and neither bundle value takes its place.
  const build::Constants other{.bundle_server = "https://bundles.example",
                               .bundle_public_key_hex = "11",
                               .release_endpoint = "https://releases.example/updater/latest.json",
                               .release_public_key = "cmVsZWFzZQ==",
                               .download_page = "https://example.test/download"};
  // generate_context returns a Result, unlike inner, so a failure reaches the test as an error
  // text.
  auto made = generate_context(other);
  ASSERT_TRUE(made) << made.error();
  // If either bundle value were used for the updater, the endpoint or pubkey would differ from the
  // release pair given above.
  EXPECT_EQ(json::to_compact(made->config.plugins.at("updater")),
            R"({"endpoints":["https://releases.example/updater/latest.json"],"pubkey":"cmVsZWFzZQ=="})");
}

TEST(ContextAssets, DecompressToTheExactBytesOfTheLauncherDirectory) {
  const shell::EmbeddedAssets& assets = context().assets;
  // The entry order is asserted, and ContextAssets.DamagedEntriesFailWithTheirPath relies on
  // entries[1] being /index.html.
  ASSERT_EQ(assets.entries.size(), 2u);
  EXPECT_EQ(assets.entries[0].path, "/icon.png");
  EXPECT_EQ(assets.entries[1].path, "/index.html");
  for (const char* name : {"icon.png", "index.html"}) {
    SCOPED_TRACE(name);
    const shell::EmbeddedAsset* asset = shell::find_asset(assets, std::string("/") + name);
    ASSERT_NE(asset, nullptr);
    const std::string original = read_file(SOURCE_DIR / "launcher" / name);
    ASSERT_FALSE(original.empty());
    // Each compressed stream must be shorter than its source file, and decompressing it must give
    // the source bytes exactly.
    EXPECT_LT(asset->brotli.size(), original.size());
    EXPECT_EQ(shell::decompress(*asset).value(), original);
  }
  EXPECT_EQ(shell::find_asset(assets, "/missing.html"), nullptr);
  // Lookup needs the leading slash, so the bare name finds nothing.
  EXPECT_EQ(shell::find_asset(assets, "index.html"), nullptr);
  EXPECT_EQ(shell::content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(shell::content_type("/icon.png"), "image/png");
  // An unknown extension falls back to application/octet-stream.
  EXPECT_EQ(shell::content_type("/blob"), "application/octet-stream");
}

TEST(ContextAssets, DamagedEntriesFailWithTheirPath) {
  const shell::EmbeddedAsset& page = context().assets.entries[1];
  // The test expects these four bytes to be rejected as corrupt data.
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_EQ(shell::decompress({.path = "/x.html", .brotli = garbage, .size = 4}).error(),
            "decompress asset /x.html: corrupt data");
  // size is the expected decompressed length, and a length off by one in either direction gives
  // "size mismatch". A stream cut to half its length with the right size gives "corrupt data"
  // instead. Every text starts with "decompress asset " and the entry's path.
  EXPECT_EQ(shell::decompress({.path = page.path, .brotli = page.brotli, .size = page.size - 1}).error(),
            "decompress asset /index.html: size mismatch");
  EXPECT_EQ(shell::decompress({.path = page.path, .brotli = page.brotli, .size = page.size + 1}).error(),
            "decompress asset /index.html: size mismatch");
  EXPECT_EQ(
      shell::decompress({.path = page.path, .brotli = page.brotli.first(page.brotli.size() / 2), .size = page.size})
          .error(),
      "decompress asset /index.html: corrupt data");
}

TEST(ContextIcon, DefaultWindowIconIsTheDecodedSmallIcon) {
  const shell::Image& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // An independent decoder: ImageMagick's raw RGBA output.
  std::string command = fmt::format("convert '{}' -depth 8 rgba:-", (SOURCE_DIR / "app/icons/32x32.png").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buffer[4096];
  // Reads until fread returns 0, appending only the n bytes each call delivered.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) decoded.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(decoded, std::string(icon.rgba.begin(), icon.rgba.end()));
  const auto png = app_icon_png();
  // app_icon_png gives back the PNG file's bytes unchanged, alongside the decoded pixels.
  EXPECT_EQ(std::string(png.begin(), png.end()), read_file(SOURCE_DIR / "app/icons/32x32.png"));
  // The corner is transparent, the middle opaque: the alpha channel survived.
  EXPECT_EQ(icon.rgba[3], 0);
  // Index 3 is the alpha of pixel (0,0), and (16 × 32 + 16) × 4 + 3 = 2115 is the alpha of the
  // pixel at row 16, column 16.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(ContextThread, MakesTheContextOnANamedEightMebibyteStack) {
  std::size_t stack_size = 0;
  char name[16] = {};
  // The callable runs on the thread that make_on_thread starts, so the stack size and name it
  // reads are that thread's. pthread_getattr_np and pthread_getname_np are GNU extensions, and
  // Linux caps thread names at 16 bytes including the NUL.
  auto made = make_on_thread(CONTEXT_STACK_BYTES, [&]() -> Result<shell::Context> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return generate_context(build::CONSTANTS);
  });
  ASSERT_TRUE(made.has_value()) << made.error();
  // 8 × 1024 × 1024 = 8388608 bytes.
  EXPECT_EQ(stack_size, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "app-context");
  EXPECT_EQ(made->config.identity.product_name, "Kestrune");
}

TEST(ContextThread, FailureTexts) {
  auto failing = make_on_thread(CONTEXT_STACK_BYTES, []() -> Result<shell::Context> { return fail("boom"); });
  // The callable's error text is kept after a fixed prefix.
  EXPECT_EQ(failing.error(), "the application context failed during creation: boom");

  // A stack no system can give: the thread cannot be started.
  auto unstartable = make_on_thread(std::size_t{1} << 62, [] { return generate_context(build::CONSTANTS); });
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_TRUE(unstartable.error().starts_with("unable to create thread with 8MiB stack: ")) << unstartable.error();
  // The text must carry a reason after the prefix, not the prefix alone.
  EXPECT_GT(unstartable.error().size(), std::string_view("unable to create thread with 8MiB stack: ").size());
}

// A null error means the text must parse and print back unchanged, pre-release and build metadata
// included. The cases cover too few or too many parts, a leading zero, an empty part, a non-digit,
// an empty pre-release or build suffix, and a numeric pre-release with a leading zero. The
// 20-digit major is rejected because 10^20 is larger than 2^64 − 1, which is about 1.8 × 10^19.
TEST(SemanticVersionText, ParsesAndRejects) {
  const struct {
    const char* text;
    const char* error;  // null: parses and prints back the same
  } cases[] = {
      {"1.0.2", nullptr},
      {"0.0.0", nullptr},
      {"10.20.30-rc.1+build.7", nullptr},
      {"1.0.0-alpha-1", nullptr},
      {"1.0", "invalid semantic version `1.0`: expected MAJOR.MINOR.PATCH"},
      {"1.0.2.3", "invalid semantic version `1.0.2.3`: expected MAJOR.MINOR.PATCH"},
      {"01.0.0", "invalid semantic version `01.0.0`: major version number has a leading zero"},
      {"1..2", "invalid semantic version `1..2`: empty minor version number"},
      {"1.0.x", "invalid semantic version `1.0.x`: patch version number is not a number"},
      {"1.0.0-", "invalid semantic version `1.0.0-`: invalid pre-release"},
      {"1.0.0-01", "invalid semantic version `1.0.0-01`: invalid pre-release"},
      {"1.0.0+", "invalid semantic version `1.0.0+`: invalid build metadata"},
      {"99999999999999999999.0.0",
       "invalid semantic version `99999999999999999999.0.0`: major version number is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = shell::parse_semantic_version(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(shell::to_string(*parsed), c.text);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrune::context
