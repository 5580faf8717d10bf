// api_bridge: the engine supervisor. It owns the engine process (the child
// handle `SERVER`), the engine's log "logs/server.log" and the runtime copied
// to "runtime/node" in the application data directory. It frees the engine
// port of stale listeners, starts a bundle's "server.js" on the Node.js
// runtime, waits until the engine names itself healthy on
// http://127.0.0.1:47231, and stops it again.
//
// The engine's side of the bargain: it listens on HOSTNAME:PORT, answers
// GET /api/health with {"data":{"app":"kestrune","bundleVersion":...}},
// leaves on POST /api/shutdown, and ends when its standard input closes
// (the prelude below arranges that last part).
//
// Who holds the port, and the freeing of it, is api_bridge/port_owners.h.
//
// Log target of the whole module: "kestrune_lib::api_bridge".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "bundle_manager/types.h"
#include "identity.h"

namespace kestrune::api_bridge {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::api_bridge";

// The engine's TCP port on 127.0.0.1.
inline const std::uint16_t& SERVER_PORT = identity::ENGINE_PORT;

// Run by the runtime through "--eval" with server.js as its first argument:
// the engine ends with exit code 0 once its standard input ends or fails,
// so it never outlives the launcher that holds the other end of the pipe.
inline constexpr std::string_view PRELUDE =
    "process.stdin.on('end',()=>process.exit(0));process.stdin.on('error',()=>process.exit(0));"
    "process.stdin.resume();require(process.argv[1]);";

inline constexpr std::size_t LOG_TAIL_LINES = 12;
// An engine that prints long lines must not make an error text (and the
// launcher log record that carries it) of hundreds of kilobytes.
inline constexpr std::size_t LOG_TAIL_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t LOG_LINE_LIMIT = 1000;
inline constexpr std::string_view LINE_CUT_MARKER = " …(cut)";

// Timing. The test seam below may shorten the waits a test has to sit out.
inline constexpr std::chrono::seconds HEALTH_WAIT{30};
inline constexpr std::chrono::milliseconds HEALTH_POLL{150};
inline constexpr std::chrono::milliseconds HEALTH_TIMEOUT{800};
inline constexpr std::chrono::seconds SHUTDOWN_TIMEOUT{4};
inline constexpr std::chrono::seconds PORT_FREE_PASS{3};
inline constexpr std::chrono::milliseconds LISTENER_POLL{100};
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{300};
inline constexpr std::chrono::milliseconds STOP_GRACE{1500};
inline constexpr std::chrono::milliseconds STOP_POLL{50};

// "http://127.0.0.1:47231" (the port of the test seam).
std::string base_url();

// Runs `bundle` as the engine and blocks until it reports itself healthy;
// on success the child stays held in SERVER. First stops any engine this
// process holds or that answers on the port, and ends other processes of
// this user listening there (SIGTERM, then SIGKILL, 3 s each); a listener
// that accepts, or whose full queue lets the 300 ms connect test time out,
// is left holding the port. A health reply counts only while the sockets
// listening on the port are this user's and held by the spawned child or
// its descendants; where the kernel's TCP tables cannot be read, the reply
// alone counts (with a warning). A start that fails
// after the spawn stops the child again. `download_page` is where the user
// can get the launcher again should its runtime not run. Fails with:
//   "Port 47231 is held by another process (pid [..]) that Kestrune couldn't stop."
//   "Another process answered on port 47231 in place of the Kestrune server."
//   the text of app_data_dir;
//   the texts of node_for_spawn;
//   "create logs dir: {os}", "create server log: {os}", "clone server log: {os}";
//   "Couldn't run the bundled Node.js runtime ({runtime}): {os}. Reinstall Kestrune from {download page}."
//   "Kestrune server exited during startup ({exit status}).\n\n{log_tail}"
//   "Kestrune server did not respond within 30s.\n\n{log_tail}"
// where the exit status reads "exit status: N" or "signal: N (SIGNAME)",
// with " (core dumped)" when a core was written.
Status start(const bundle_manager::Bundle& bundle, std::string_view download_page);

// Asks an engine of this product that answers on the port to shut down, then
// ends and reaps the held child, if any: its standard input is closed, and
// it is killed if still running 1.5 s later. The request goes only to an
// engine whose listening sockets are all this user's (or, where the kernel's
// TCP tables cannot be read, to any that answers). Never fails.
void stop();

// The engine's self-description in a health reply: {"data": {"app",
// "bundleVersion"?}}. Fails with the JSON reader's texts.
struct Health {
  std::string app;
  std::optional<std::string> bundle_version;
};
Result<Health> read_health(const json::Value& envelope);

// Process ids holding a socket that listens on TCP port 47231 at any local
// address, in ascending order, each once, this process left out. Read from
// the kernel's TCP tables and the processes' open descriptors, so another
// user's process shows only where this one may read its descriptors (root).
// Empty when the tables cannot be read.
std::vector<std::int32_t> port_listeners();

// The runtime to spawn. A runtime inside an application bundle
// (".../X.app/Contents/MacOS/node") is copied to "runtime/node" in the data
// directory unless a file of the same size is already there; any other path
// is returned unchanged. Fails with the text of app_data_dir or with
// "create runtime dir: {os}", "copy Node runtime: {os}",
// "chmod Node runtime: {os}", "install Node runtime: {os}".
Result<std::filesystem::path> node_for_spawn(const std::filesystem::path& runtime);

// The engine's PATH: the runtime's directory, ":" and this process's PATH
// (empty when unset); for a bare program name, this process's PATH alone.
std::string server_path(const std::filesystem::path& runtime);

// The last 12 lines of the engine log for an error message, found in its
// last LOG_TAIL_BYTES whatever the log's size (a line cut by that window's
// start is left out unless it is all the window holds), each line past
// LOG_LINE_LIMIT characters cut there and marked with LINE_CUT_MARKER:
// "{lines}\n\n(full log: {path})", or "(no server output; see {path})" when
// the log is missing, unreadable, not UTF-8 or only white space.
std::string log_tail(const std::filesystem::path& log);

// The process id of the child held in SERVER, if any.
std::optional<pid_t> held_pid();

// Test seam: another engine port, shorter waits, another /proc and refused
// pidfd calls. Production code never calls set_tuning; the defaults are the
// constants above and the kernel's own /proc. The port names every address,
// text and setting that names the engine port.
struct Tuning {
  std::uint16_t port = SERVER_PORT;
  std::chrono::milliseconds health_wait = HEALTH_WAIT;
  std::chrono::milliseconds port_free_pass = PORT_FREE_PASS;
  // Where the TCP tables ("net/tcp", "net/tcp6") and the processes'
  // "<pid>/fd", "<pid>/stat" and "<pid>/status" are read.
  std::filesystem::path proc_root = "/proc";
  // When set, pidfd_open or pidfd_send_signal fails with this error number
  // without being called.
  std::optional<int> pidfd_open_error = std::nullopt;
  std::optional<int> pidfd_send_signal_error = std::nullopt;
};
void set_tuning(const Tuning& tuning);

}  // namespace kestrune::api_bridge
