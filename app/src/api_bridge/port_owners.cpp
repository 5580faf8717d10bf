#include "api_bridge/port_owners.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api_bridge.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/number.h"
#include "base/text.h"

namespace kestrune::api_bridge::port_owners {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The socket tables of /proc list every socket of the machine, which on a
// busy one runs to megabytes; they are read whole, far past the small
// files' limit.
constexpr std::size_t SOCKET_TABLE_LIMIT = std::size_t{256} << 20;

// The pieces of `line` between runs of white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    if (line.empty()) return fields;
    std::size_t end = 0;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

fs::path process_file(const Host& host, pid_t pid, std::string_view name) {
  return host.proc_root / std::to_string(pid) / name;
}

// Whether a local address of /proc/net/tcp or tcp6 (the address as the
// kernel's 32-bit words in hex) takes connections to 127.0.0.1: that
// address, the IPv4 wildcard, or the IPv6 wildcard or the v4-mapped form of
// either (a dual-stack socket).
bool reaches_loopback(std::string_view address) {
  if (address.size() != 8 && address.size() != 32) return false;
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < address.size(); i += 8) {
    auto word = parse_digits<std::uint32_t>(address.substr(i, 8), 16);
    if (!word) return false;
    words.push_back(*word);
  }
  // The words are the address's bytes in network order, read as native integers.
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::uint32_t ipv4 = words.back();
  if (words.size() == 4) {
    bool v4_mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF);
    bool wildcard = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    if (wildcard) return true;
    if (!v4_mapped) return false;
  }
  return ipv4 == loopback || ipv4 == 0;
}

// The listening sockets on the port in the kernel's TCP tables; none when
// no table can be read.
std::optional<std::vector<ListeningSocket>> port_sockets(const Host& host) {
  std::optional<std::vector<ListeningSocket>> sockets;
  for (std::string_view table : {"net/tcp", "net/tcp6"}) {
    auto text = read_whole_file(host.proc_root / table, SOCKET_TABLE_LIMIT);
    if (!text) continue;
    if (!sockets) sockets.emplace();
    std::ranges::move(parse_tcp_table(*text, host.port), std::back_inserter(*sockets));
  }
  return sockets;
}

// Socket inodes listening where a connection to 127.0.0.1 on the port
// lands, each with the user that owns it; none when no table can be read.
std::optional<std::map<std::uint64_t, uid_t>> loopback_sockets(const Host& host) {
  auto sockets = port_sockets(host);
  if (!sockets) return std::nullopt;
  std::map<std::uint64_t, uid_t> reaching;
  for (const ListeningSocket& socket : *sockets) {
    if (socket.reaches_loopback) reaching.emplace(socket.inode, socket.uid);
  }
  return reaching;
}

// The processes now running, in ascending order of their ids.
std::vector<pid_t> running_processes(const Host& host) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(host.proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto pid = parse_digits<pid_t>(it->path().filename().native())) pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  return pids;
}

// Inodes of the sockets among the open descriptors of `pid`.
std::set<std::uint64_t> socket_inodes_of(const Host& host, pid_t pid) {
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(process_file(host, pid, "fd"), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    std::string target = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    auto inode = parse_digits<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9));
    if (inode) inodes.insert(*inode);
  }
  return inodes;
}

// The parent of a running process, from its stat file; none once it is gone.
std::optional<pid_t> parent_of(const Host& host, pid_t pid) {
  auto stat = read_whole_file(process_file(host, pid, "stat"));
  if (!stat) return std::nullopt;
  // "pid (command) state ppid ...": the command may hold blanks and
  // parentheses of its own, so the fields start after the last ")".
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = fields_of(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  if (auto parent = parse_digits<pid_t>(fields[1])) return *parent;
  return std::nullopt;
}

// Every process descended from `root` now, children before their own.
std::vector<pid_t> descendants_of(const Host& host, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : running_processes(host)) {
    if (auto parent = parent_of(host, pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// The real and effective user ids of a running process, from its status file.
std::optional<std::pair<uid_t, uid_t>> process_uids(const Host& host, pid_t pid) {
  auto status = read_whole_file(process_file(host, pid, "status"));
  if (!status) return std::nullopt;
  for (std::string_view line : split_lines(*status)) {
    auto fields = fields_of(line);
    if (fields.size() < 3 || fields[0] != "Uid:") continue;
    auto real = parse_digits<uid_t>(fields[1]);
    auto effective = parse_digits<uid_t>(fields[2]);
    if (!real || !effective) return std::nullopt;
    return std::pair{*real, *effective};
  }
  return std::nullopt;
}

// A pidfd for `pid`, or -1 with errno set.
int open_pidfd(const Host& host, pid_t pid) {
  if (host.pidfd_open_error) {
    errno = *host.pidfd_open_error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// pidfd_send_signal's result: 0, or -1 with errno set.
int send_through_pidfd(const Host& host, int pidfd, int signal) {
  if (host.pidfd_send_signal_error) {
    errno = *host.pidfd_send_signal_error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Sends `signal` to `pid` only when that process runs as this process's
// user: the port is shared by every local user, and whoever else listens
// there is not ours to end. Where it can be, the process is pinned through a
// pidfd while its owner is read, so a recycled id never receives a signal
// meant for another. A kernel without pidfds or a sandbox that refuses
// either call leaves the plain kill after the owner check; a pinned process
// that is gone is not looked for again under its id, which may be another's
// by then.
void signal_own_process(const Host& host, pid_t pid, int signal) {
  // 0 or a negative id would have us signal our own process group or every
  // process we may signal.
  if (pid <= 0) return;
  UniqueFd pinned(open_pidfd(host, pid));
  if (pinned.get() < 0 && errno == ESRCH) return;
  auto uids = process_uids(host, pid);
  if (!uids || uids->first != ::getuid() || uids->second != ::getuid()) return;
  if (pinned.get() >= 0) {
    if (send_through_pidfd(host, pinned.get(), signal) == 0 || errno == ESRCH) return;
  }
  ::kill(pid, signal);
}

}  // namespace

std::vector<ListeningSocket> parse_tcp_table(std::string_view text, std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  // Columns: slot, local address, remote address, state, queues, timer,
  // retransmits, uid, time-out, inode; the first line names them.
  for (std::string_view line : split_lines(text)) {
    auto fields = fields_of(line);
    if (fields.size() < 10 || fields[3] != "0A") continue;
    std::string_view local = fields[1];
    std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto local_port = parse_digits<std::uint32_t>(local.substr(colon + 1), 16);
    auto uid = parse_digits<uid_t>(fields[7]);
    auto inode = parse_digits<std::uint64_t>(fields[9]);
    if (!local_port || *local_port != port || !uid || !inode || *inode == 0) continue;
    sockets.push_back({.inode = *inode, .uid = *uid, .reaches_loopback = reaches_loopback(local.substr(0, colon))});
  }
  return sockets;
}

std::vector<std::int32_t> listeners(const Host& host) {
  auto sockets = port_sockets(host);
  if (!sockets || sockets->empty()) return {};
  std::set<std::uint64_t> wanted;
  for (const ListeningSocket& socket : *sockets) wanted.insert(socket.inode);
  const pid_t own = ::getpid();
  std::vector<std::int32_t> pids;
  for (pid_t pid : running_processes(host)) {
    if (pid == own) continue;
    auto held = socket_inodes_of(host, pid);
    if (std::ranges::any_of(held, [&](std::uint64_t inode) { return wanted.contains(inode); })) pids.push_back(pid);
  }
  return pids;
}

std::string list_text(const std::vector<std::int32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

bool loopback_listened(const Host& host) {
  auto sockets = loopback_sockets(host);
  return sockets && !sockets->empty();
}

// The engine port is open to every local user, so a reply there proves
// nothing by itself: it counts only while the sockets that take the
// connection are this user's and held by the child or a process it started
// (a wrapper, a supervisor or a cluster's workers may do the listening).
Listener engine_listener(const Host& host, pid_t child) {
  auto listening = loopback_sockets(host);
  if (!listening) return Listener::Unknown;
  if (listening->empty()) return Listener::None;
  std::set<std::uint64_t> wanted;
  for (auto [inode, uid] : *listening) {
    if (uid != ::getuid()) return Listener::Other;
    wanted.insert(inode);
  }
  auto held = socket_inodes_of(host, child);
  if (std::ranges::includes(held, wanted)) return Listener::Child;
  for (pid_t descendant : descendants_of(host, child)) {
    held.merge(socket_inodes_of(host, descendant));
    if (std::ranges::includes(held, wanted)) return Listener::Child;
  }
  return Listener::Other;
}

// Where the kernel's TCP tables cannot be read (a /proc that hides them), no
// socket can be tied to a process or a user; the engine's reply is then
// taken at its word.
void warn_tables_unreadable(const Host& host) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  log::warn(LOG_TARGET,
            "the kernel's TCP tables cannot be read; a reply on port {} is taken without checking who listens there",
            host.port);
}

bool shutdown_is_ours(const Host& host) {
  auto listening = loopback_sockets(host);
  if (!listening) {
    warn_tables_unreadable(host);
    return true;
  }
  return !listening->empty() &&
         std::ranges::all_of(*listening, [](const auto& socket) { return socket.second == ::getuid(); });
}

void free_port(const Host& host, std::chrono::milliseconds pass_time) {
  struct Pass {
    int signal;
    std::string_view force;
  };
  for (Pass pass : {Pass{SIGTERM, "false"}, Pass{SIGKILL, "true"}}) {
    auto pids = listeners(host);
    if (pids.empty()) return;
    log::warn(LOG_TARGET, "port {} is held by pid {}; stopping it (force: {})", host.port, list_text(pids), pass.force);
    for (std::int32_t pid : pids) signal_own_process(host, pid, pass.signal);
    auto deadline = Clock::now() + pass_time;
    while (true) {
      // A process on its way out is no longer listed while its socket
      // still takes connections for a moment; the port is free once both
      // are gone.
      if (listeners(host).empty() && !loopback_listened(host)) return;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(LISTENER_POLL);
    }
  }
}

}  // namespace kestrune::api_bridge::port_owners
