/*
 * Builds the shell's application context: configuration from the build constants, the embedded
 * assets, package information, and an access-control list resolved from this app's command
 * manifest together with the shell's own manifests. The command permissions are granted through
 * two grant sets, one for local launcher pages and one for the engine's loopback origin, and both
 * sides spell their identifiers with the same naming rule. The build itself runs on a dedicated
 * pthread with a chosen stack size, and that thread is joined before its result is read. inner
 * turns any failure into process termination.
 */
#include "context/context.h"

#include <pthread.h>

#include <optional>

#include "base/thread.h"
#include "context/embedded.h"

namespace kestrune::context {
namespace {

// The page commands, in the dispatcher's spelling.
constexpr std::string_view APP_COMMANDS[] = {
    "app_update_ready", "apply_pending_update", "launcher_retry",    "launcher_status",
    "ota_status",       "pending_update",       "restart_to_update",
};
// Commands the engine's pages may not call: they drive the launcher page.
constexpr std::string_view LOCAL_ONLY_COMMANDS[] = {"launcher_retry", "launcher_status"};

// Underscores in both parts become hyphens, so "allow" and "launcher_retry" give
// "allow-launcher-retry". app_manifest uses the same rule, which is what lets the grant sets'
// strings match the manifest's identifiers.
std::string permission_name(std::string_view kind, std::string_view command) {
  std::string name = fmt::format("{}-{}", kind, command);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// Local pages receive the four shell permissions plus all seven app commands. The engine origin
// skips the two local-only commands and so receives five.
std::vector<std::string> page_permissions(bool engine_origin) {
  std::vector<std::string> permissions = {
      "shell:default",
      "shell:window:allow-start-dragging",
      "shell:webview:allow-set-webview-zoom",
      "notification:default",
  };
  for (std::string_view command : APP_COMMANDS) {
    bool local_only = std::find(std::begin(LOCAL_ONLY_COMMANDS), std::end(LOCAL_ONLY_COMMANDS), command) !=
                      std::end(LOCAL_ONLY_COMMANDS);
    if (engine_origin && local_only) continue;
    permissions.push_back(permission_name("allow", command));
  }
  return permissions;
}

shell::Config configuration(const build::Constants& constants) {
  json::Value updater = json::Value::object();
  // The updater plugin is configured with a one-element endpoint list holding the release
  // endpoint, plus its public key.
  updater["endpoints"] = json::Value::array({std::string(constants.release_endpoint)});
  updater["pubkey"] = std::string(constants.release_public_key);
  return shell::Config{
      .identity =
          {
              .product_name = std::string(PRODUCT_NAME),
              .main_binary_name = std::string(PRODUCT_NAME),
              .version = std::string(VERSION),
              .identifier = std::string(identity::APP_IDENTIFIER),
          },
      .build = {.dev_url = "http://127.0.0.1:47230/", .frontend_dir = "../launcher"},
      .app = {},
      .packaging =
          {
              .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"},
              .external_binaries = {"binaries/node"},
              .resources = {},
          },
      .plugins = {{"updater", std::move(updater)}},
  };
}

// Lives on make_on_thread's stack and borrows the caller's callable. The result stays empty until
// the worker thread fills it.
struct ThreadJob {
  const std::function<Result<shell::Context>()>* make = nullptr;
  std::optional<Result<shell::Context>> result{};
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  (void)pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME.data());
  // The callable's result, whether a context or an error, is stored in the job for the joining
  // thread to read.
  job->result = (*job->make)();
  return nullptr;
}

}  // namespace

// Every command gets both an allow and a deny entry, so seven commands give fourteen permissions.
shell::PermissionManifest app_manifest() {
  shell::PermissionManifest manifest{.name = std::string(shell::APP_MANIFEST)};
  for (std::string_view command : APP_COMMANDS) {
    manifest.permissions.push_back({.identifier = permission_name("allow", command), .allow = {std::string(command)}});
    manifest.permissions.push_back({.identifier = permission_name("deny", command), .deny = {std::string(command)}});
  }
  return manifest;
}

// No trailing slash is added; this exact text becomes the engine grant set's remote URL.
std::string engine_origin() { return fmt::format("http://127.0.0.1:{}", identity::ENGINE_PORT); }

std::vector<shell::GrantSet> grant_sets() {
  return {
      {
          .identifier = "local-pages",
          .kind = shell::PageKind::Local,
          .windows = {"*"},
          .permissions = page_permissions(false),
      },
      {
          .identifier = "engine-origin",
          .kind = shell::PageKind::Remote,
          .remote_urls = {engine_origin()},
          .windows = {"*"},
          .permissions = page_permissions(true),
      },
  };
}

std::span<const std::uint8_t> app_icon_png() { return embedded::WINDOW_ICON_PNG; }

Result<shell::Context> generate_context(const build::Constants& constants) {
  shell::Config config = configuration(constants);

  shell::EmbeddedAssets assets{.entries = {embedded::ASSETS.begin(), embedded::ASSETS.end()}};

  // A VERSION that does not parse as a semantic version ends the build here, before any
  // permissions are resolved.
  TRY_ASSIGN(shell::SemanticVersion version, shell::parse_semantic_version(VERSION));
  shell::PackageInfo package{
      .name = std::string(PRODUCT_NAME),
      .version = std::move(version),
      .authors = "Kestrune",
      .description = "Kestrune desktop application",
      .package_name = "kestrune",
  };

  std::vector<shell::PermissionManifest> manifests = {app_manifest()};
  // The shell's manifests are appended after the app manifest, and all of them are resolved
  // together against both grant sets.
  for (shell::PermissionManifest& manifest : shell::shell_manifests()) manifests.push_back(std::move(manifest));
  TRY_ASSIGN(shell::Acl acl, shell::resolve(std::move(manifests), grant_sets()));

  return shell::Context{
      .config = std::move(config),
      .assets = std::move(assets),
      .default_window_icon =
          {
              .width = embedded::WINDOW_ICON_WIDTH,
              .height = embedded::WINDOW_ICON_HEIGHT,
              .rgba = {embedded::WINDOW_ICON_RGBA.begin(), embedded::WINDOW_ICON_RGBA.end()},
          },
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package_info = std::move(package),
      .pattern = shell::BridgePattern::Direct,
      .acl = std::move(acl),
  };
}

Result<shell::Context> make_on_thread(std::size_t stack_bytes, const std::function<Result<shell::Context>()>& make) {
  ThreadJob job{.make = &make};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // When setting the stack size fails, no thread is created and that same return code is reported
  // below.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack: {}", os_message(rc));
  // Joining before the result is read is required, because job and make live on this stack and the
  // worker writes into job.
  pthread_join(thread, nullptr);
  // job.result is always set once the join returns, since run_job assigns it before the thread
  // exits; here it is only checked for an error.
  if (!*job.result) return fail("the application context failed during creation: {}", job.result->error());
  return std::move(**job.result);
}

shell::Context inner(const build::Constants& constants) {
  auto context = make_on_thread(CONTEXT_STACK_BYTES, [&constants] { return generate_context(constants); });
  // A failure at any stage ends the process through die with its message.
  if (!context) die(context.error());
  return std::move(*context);
}

}  // namespace kestrune::context
