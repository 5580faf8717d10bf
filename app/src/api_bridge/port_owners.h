// api_bridge's view of who holds the engine port: the sockets listening on
// it in the kernel's TCP tables, the processes whose descriptors hold them,
// whether those are the engine child's (it or its descendants) and this
// user's, and the freeing of the port by signals to this user's listeners
// alone. Everything is read from /proc, or from a stand-in tree a test
// names. Logs under api_bridge's target.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::api_bridge::port_owners {

// The machine the port is looked up on: the port, where /proc is, and
// kernel calls a test makes fail.
struct Host {
  std::uint16_t port = 0;
  // Holds the TCP tables ("net/tcp", "net/tcp6") and each process's "fd",
  // "stat" and "status".
  std::filesystem::path proc_root = "/proc";
  // When set, pidfd_open or pidfd_send_signal fails with this error number
  // without being called.
  std::optional<int> pidfd_open_error = std::nullopt;
  std::optional<int> pidfd_send_signal_error = std::nullopt;
};

// A socket in LISTEN state in /proc/net/tcp or tcp6: its inode, the user
// that owns it, and whether a connection to 127.0.0.1 on its port lands on
// it (bound there or to a wildcard address).
struct ListeningSocket {
  std::uint64_t inode = 0;
  uid_t uid = 0;
  bool reaches_loopback = false;

  bool operator==(const ListeningSocket&) const = default;
};

// The sockets listening on `port` in the text of one of the kernel's TCP
// tables, in its order; lines that do not read as a table row are skipped.
std::vector<ListeningSocket> parse_tcp_table(std::string_view text, std::uint16_t port);

// Process ids holding a socket that listens on the port at any local
// address, in ascending order, each once, this process left out. Another
// user's process shows only where this one may read its descriptors (as
// root). Empty when the tables cannot be read.
std::vector<std::int32_t> listeners(const Host& host);

// "[1, 2]": process ids as messages list them.
std::string list_text(const std::vector<std::int32_t>& pids);

// True when the tables show a socket listening where a connection to
// 127.0.0.1 on the port lands.
bool loopback_listened(const Host& host);

// Who holds the listening sockets that a connection to 127.0.0.1 on the
// port can reach.
enum class Listener {
  None,     // nobody
  Child,    // the engine child or its descendants alone, as this user
  Other,    // at least one socket of another process or another user
  Unknown,  // the kernel's tables cannot be read
};
Listener engine_listener(const Host& host, pid_t child);

// True when every socket listening where the engine would is this user's,
// so that an engine answering there is one this user may shut down; also
// true, with the warning below, where the tables cannot be read.
bool shutdown_is_ours(const Host& host);

// Warns that the kernel's TCP tables cannot be read, so a reply on the port
// is taken without checking who listens there: once per process, since a
// /proc that hides them does so for as long as the process runs.
void warn_tables_unreadable(const Host& host);

// Ends this user's processes listening on the port: a SIGTERM pass, then a
// SIGKILL pass, each logged with its list ("port {} is held by pid {};
// stopping it (force: {})") and each waiting up to `pass_time`, polling
// every 100 ms, for the port to come free. Another user's listener is left
// alone. A pidfd pins each process while its owner is read; where the
// kernel or a sandbox refuses pidfd_open or pidfd_send_signal, the owner
// check is followed by a plain kill.
void free_port(const Host& host, std::chrono::milliseconds pass_time);

}  // namespace kestrune::api_bridge::port_owners
