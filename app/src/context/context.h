// context: the application context, the one record the shell is built from.
// It owns everything about the launcher that is fixed at build time: identity
// and version, the shell's settings, the self-update facility's settings, the
// embedded launcher page and its image (stored Brotli-compressed by the
// build), the default window icon, the package information and the command
// permissions by page origin. The release endpoint and key come from the
// build constants the program passes in; nothing is read from disk, from the
// environment or from the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "build_constants.h"
#include "identity.h"
#include "shell/acl.h"
#include "shell/context.h"

namespace kestrune::context {

using identity::PRODUCT_NAME;
// The build's project version (CMakeLists.txt), its one source.
inline constexpr std::string_view VERSION = KESTRUNE_VERSION;
// The context is made on a thread with this much stack, under this name.
inline constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_THREAD_NAME = "app-context";

// The application's own manifest: "allow-<command>" and "deny-<command>"
// ('_' written '-') for each of the seven page commands, no default set.
shell::PermissionManifest app_manifest();

// "http://127.0.0.1:{identity::ENGINE_PORT}": pages of this origin (any
// path, query and fragment) are the engine's.
std::string engine_origin();

// The two grant sets, for any window: "local-pages" (local pages: the shell's
// default sets, window dragging, webview zoom, the notification service's
// default set and the seven application commands) and "engine-origin"
// (pages of engine_origin(): the same without `launcher_retry` and
// `launcher_status`).
std::vector<shell::GrantSet> grant_sets();

// The bytes of "icons/32x32.png", embedded byte for byte: the tray icon's
// image (its pixels are the default window icon's).
std::span<const std::uint8_t> app_icon_png();

// Builds the context with the release endpoint and key of `constants`, on
// the calling thread. Cannot fail with the shipped values; a failure is the
// failed parse's text.
Result<shell::Context> generate_context(const build::Constants& constants);

// Runs `make` on a new thread named CONTEXT_THREAD_NAME with `stack_bytes`
// of stack and waits for it.
// Errors: "unable to create thread with 8MiB stack: {}" with the system's
// reason; "the application context failed during creation: {}" with the
// error of `make`.
Result<shell::Context> make_on_thread(std::size_t stack_bytes, const std::function<Result<shell::Context>()>& make);

// Makes the context with generate_context on a thread with
// CONTEXT_STACK_BYTES of stack. On failure it writes the error text to
// standard error and ends the process with status 101; no window exists yet.
shell::Context inner(const build::Constants& constants);

}  // namespace kestrune::context
