#include "api_bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/number.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/text.h"
#include "bundle_manager/store.h"

namespace kestrune::api_bridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The socket tables of /proc list every socket of the machine, which on a
// busy one runs to megabytes; the engine's log grows for as long as it runs.
// Both are read whole, far past the small files' limit.
constexpr std::size_t SOCKET_TABLE_LIMIT = std::size_t{256} << 20;
constexpr std::size_t ENGINE_LOG_LIMIT = std::size_t{256} << 20;

// Creates `dir` with its parents; fails with "{step}: {os message}".
Status create_dir(const fs::path& dir, std::string_view step) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}: {}", step, ec.message());
  return ok();
}

// The engine child: its id, the parent's end of its standard-input pipe, and
// its wait status once reaped. Dropping it closes the pipe and nothing else.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  std::optional<int> status;
};

// The engine child this process holds. start puts a child in and queries it
// once per health poll; stop takes it out. Held only for those moments, never
// across a request, a sleep, a signal or a blocking wait.
Mutex SERVER_MUTEX;
std::optional<Child> SERVER GUARDED_BY(SERVER_MUTEX);

// The test seam's values; read once per operation.
Mutex TUNING_MUTEX;
Tuning TUNING GUARDED_BY(TUNING_MUTEX);

Tuning tuning() {
  MutexLock lock(TUNING_MUTEX);
  return TUNING;
}

// A file of the kernel's process tree (or of the test seam's stand-in).
fs::path proc_path(std::string_view relative) { return tuning().proc_root / relative; }

// Non-blocking: the child's wait status once it has ended. A failed query
// counts as still running.
std::optional<int> try_wait(Child& child) {
  if (child.status) return child.status;
  int status = 0;
  if (::waitpid(child.pid, &status, WNOHANG) == child.pid) child.status = status;
  return child.status;
}

void wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string exit_status_text(int status) {
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal);
    if (const char* name = ::sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("exit status: {}", WEXITSTATUS(status));
}

std::string list_text(const std::vector<std::int32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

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

// The real and effective user ids of a running process, from its status file.
std::optional<std::pair<uid_t, uid_t>> process_uids(pid_t pid) {
  auto status = read_whole_file(proc_path(fmt::format("{}/status", pid)));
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
int open_pidfd(pid_t pid) {
  if (auto refused = tuning().pidfd_open_error) {
    errno = *refused;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Sends `signal` to `pid` only when that process runs as this process's
// user: the port is shared by every local user, and whoever else listens
// there is not ours to end. Where it can be, the process is pinned through a
// pidfd while its owner is read, so a recycled id never receives a signal
// meant for another. A kernel without pidfds or a sandbox that refuses them
// leaves the plain kill after the owner check.
void signal_own_process(pid_t pid, int signal) {
  // A listener tool that printed 0 or a negative id would otherwise have
  // us signal our own process group or every process we may signal.
  if (pid <= 0) return;
  UniqueFd pinned(open_pidfd(pid));
  if (pinned.get() < 0 && errno == ESRCH) return;
  auto uids = process_uids(pid);
  if (!uids || uids->first != ::getuid() || uids->second != ::getuid()) return;
  if (pinned.get() >= 0) {
    ::syscall(SYS_pidfd_send_signal, pinned.get(), signal, nullptr, 0);
  } else {
    ::kill(pid, signal);
  }
}

bool engine_port_listened();

// Ends this user's processes listening on the port: a SIGTERM pass, then a
// SIGKILL pass, each waiting up to its time for the port to come free.
void free_port(std::chrono::milliseconds pass_time) {
  struct Pass {
    int signal;
    std::string_view force;
  };
  for (Pass pass : {Pass{SIGTERM, "false"}, Pass{SIGKILL, "true"}}) {
    auto pids = port_listeners();
    if (pids.empty()) return;
    log::warn(LOG_TARGET, "port {} is held by pid {}; stopping it (force: {})", SERVER_PORT, list_text(pids),
              pass.force);
    for (std::int32_t pid : pids) signal_own_process(pid, pass.signal);
    auto deadline = Clock::now() + pass_time;
    while (true) {
      // A process on its way out is no longer listed while its socket
      // still takes connections for a moment; the port is free once both
      // are gone.
      if (port_listeners().empty() && !engine_port_listened()) return;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(LISTENER_POLL);
    }
  }
}

// The runtime beside the running executable, else the bare name "node".
fs::path locate_runtime() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !executable.parent_path().empty()) {
    fs::path candidate = executable.parent_path() / "node";
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  log::warn(LOG_TARGET, "bundled Node.js runtime not found; falling back to `node` on PATH");
  return "node";
}

bool inside_app_bundle(const fs::path& runtime) {
  fs::path macos = runtime.parent_path();
  fs::path contents = macos.parent_path();
  fs::path app = contents.parent_path();
  if (macos == runtime || contents == macos || app == contents) return false;
  auto name = [](const fs::path& p) { return p.filename().native(); };
  if (!valid_utf8(name(macos)) || !valid_utf8(name(contents)) || !valid_utf8(name(app))) return false;
  return name(macos) == "MacOS" && name(contents) == "Contents" && name(app).ends_with(".app");
}

// GET /api/health with `client`: the engine's self-description when it
// answers 2xx with a readable body; none for every other outcome.
std::optional<Health> fetch_health(http::Client client) {
  auto response = std::move(client).get(base_url() + "/api/health");
  if (!response || !response->success()) return std::nullopt;
  auto body = response->json();
  if (!body) return std::nullopt;
  auto health = read_health(*body);
  if (!health) return std::nullopt;
  return std::move(*health);
}

Result<http::Client> loopback_client(std::chrono::milliseconds timeout) {
  return http::Client::create({.request_timeout = timeout, .proxy = http::Proxy::None});
}

// A health probe's client: 800 ms for the whole reply, head and body.
Result<http::Client> probe_client() {
  return http::Client::create(
      {.request_timeout = HEALTH_TIMEOUT, .exchange_timeout = HEALTH_TIMEOUT, .proxy = http::Proxy::None});
}

// True when GET /api/health names this product with `version`.
bool answers_as(std::string_view version) {
  auto client = probe_client();
  if (!client) return false;
  auto health = fetch_health(std::move(*client));
  return health && health->app == "kestrune" && health->bundle_version == version;
}

// Who holds the listening sockets that a connection to 127.0.0.1:SERVER_PORT
// can reach.
enum class Listener {
  None,     // nobody
  Child,    // the engine child or its descendants alone, as this user
  Other,    // at least one socket of another process or another user
  Unknown,  // the kernel's tables cannot be read
};

// Whether a local address of /proc/net/tcp or tcp6 ("ADDR", the address as
// the kernel's 32-bit words in hex) takes connections to 127.0.0.1: that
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
std::optional<std::vector<ListeningSocket>> port_sockets() {
  std::optional<std::vector<ListeningSocket>> sockets;
  const fs::path root = tuning().proc_root;
  for (std::string_view table : {"net/tcp", "net/tcp6"}) {
    auto text = read_whole_file(root / table, SOCKET_TABLE_LIMIT);
    if (!text) continue;
    if (!sockets) sockets.emplace();
    std::ranges::move(parse_tcp_table(*text, SERVER_PORT), std::back_inserter(*sockets));
  }
  return sockets;
}

// Socket inodes listening where a connection to the engine's address lands,
// each with the user that owns it; none when no table can be read.
std::optional<std::map<std::uint64_t, uid_t>> engine_listener_sockets() {
  auto sockets = port_sockets();
  if (!sockets) return std::nullopt;
  std::map<std::uint64_t, uid_t> reaching;
  for (const ListeningSocket& socket : *sockets) {
    if (socket.reaches_loopback) reaching.emplace(socket.inode, socket.uid);
  }
  return reaching;
}

// True when the tables show a socket listening where the engine would.
bool engine_port_listened() {
  auto sockets = engine_listener_sockets();
  return sockets && !sockets->empty();
}

// The processes now running, in ascending order of their ids.
std::vector<pid_t> running_processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(tuning().proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto pid = parse_digits<pid_t>(it->path().filename().native())) pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  return pids;
}

// Inodes of the sockets among the open descriptors of `pid`.
std::set<std::uint64_t> socket_inodes_of(pid_t pid) {
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(proc_path(fmt::format("{}/fd", pid)), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    std::string target = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    auto inode = parse_digits<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9));
    if (inode) inodes.insert(*inode);
  }
  return inodes;
}

// The parent of a running process, from its stat file; none once it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = read_whole_file(proc_path(fmt::format("{}/stat", pid)));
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
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : running_processes()) {
    if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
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

// The engine port is open to every local user, so a reply there proves
// nothing by itself: it counts only while the sockets that take the
// connection are this user's and held by the child or a process it started
// (a wrapper, a supervisor or a cluster's workers may do the listening).
Listener engine_listener(pid_t child) {
  auto listening = engine_listener_sockets();
  if (!listening) return Listener::Unknown;
  if (listening->empty()) return Listener::None;
  std::set<std::uint64_t> wanted;
  for (auto [inode, uid] : *listening) {
    if (uid != ::getuid()) return Listener::Other;
    wanted.insert(inode);
  }
  auto held = socket_inodes_of(child);
  if (std::ranges::includes(held, wanted)) return Listener::Child;
  for (pid_t descendant : descendants_of(child)) {
    held.merge(socket_inodes_of(descendant));
    if (std::ranges::includes(held, wanted)) return Listener::Child;
  }
  return Listener::Other;
}

// Where the kernel's TCP tables cannot be read (a /proc that hides them), no
// socket can be tied to a process or a user; the engine's reply is then
// taken at its word.
void warn_tables_unreadable() {
  log::warn(LOG_TARGET,
            "the kernel's TCP tables cannot be read; a reply on port {} is taken without checking who listens there",
            SERVER_PORT);
}

// True when every socket listening on the port is this user's, so that an
// engine answering there is one this user may shut down.
bool shutdown_is_ours() {
  auto listening = engine_listener_sockets();
  if (!listening) {
    warn_tables_unreadable();
    return true;
  }
  return !listening->empty() &&
         std::ranges::all_of(*listening, [](const auto& socket) { return socket.second == ::getuid(); });
}

// True when something accepts a TCP connection on 127.0.0.1:SERVER_PORT
// within CONNECT_TIMEOUT, or when the attempt is still pending then while a
// socket listens there: a listener whose accept queue is full drops the
// handshake and holds the port all the same, whereas one that was closing
// as the handshake reached it may leave it unanswered and is gone.
bool port_held() {
  int error = connect_loopback(SERVER_PORT, CONNECT_TIMEOUT);
  if (error == ETIMEDOUT) return engine_port_listened();
  return error == 0;
}

// Spawns the runtime on server.js with the prelude, in the bundle directory,
// with the launcher's environment less the three macOS session variables and
// plus the engine's six settings (its PATH among them, along which a bare
// runtime name is found), standard input a new pipe whose write end the
// returned child keeps.
tl::expected<Child, int> spawn_engine(const fs::path& runtime, const fs::path& server_js, const fs::path& bundle_dir,
                                      process::Variables settings, const UniqueFd& log_out, const UniqueFd& log_err) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(errno);
  UniqueFd stdin_read(ends[0]), stdin_write(ends[1]);
  auto pid = process::spawn({
      .program = runtime,
      .argv = {runtime.string(), "--eval", std::string(PRELUDE), server_js.string()},
      .set = std::move(settings),
      .unset = {"__CFBundleIdentifier", "XPC_SERVICE_NAME", "__CF_USER_TEXT_ENCODING"},
      .cwd = bundle_dir,
      .in = process::descriptor(stdin_read.get()),
      .out = process::descriptor(log_out.get()),
      .err = process::descriptor(log_err.get()),
      .signals = process::Signals::Reset,
  });
  if (!pid) return tl::unexpected(pid.error());
  return Child{.pid = *pid, .stdin_pipe = std::move(stdin_write), .status = std::nullopt};
}

}  // namespace

Result<Health> read_health(const json::Value& envelope) {
  TRY(json::expect_object(envelope, "HealthEnvelope"));
  TRY_ASSIGN(json::Value data, json::required<json::Value>(envelope, "data"));
  TRY(json::expect_object(data, "Health"));
  TRY_ASSIGN(std::string app, json::required<std::string>(data, "app"));
  TRY_ASSIGN(std::optional<std::string> version, json::optional<std::string>(data, "bundleVersion"));
  return Health{.app = std::move(app), .bundle_version = std::move(version)};
}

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

std::string base_url() { return fmt::format("http://127.0.0.1:{}", SERVER_PORT); }

void set_tuning(const Tuning& value) {
  MutexLock lock(TUNING_MUTEX);
  TUNING = value;
}

std::optional<pid_t> held_pid() {
  MutexLock lock(SERVER_MUTEX);
  if (!SERVER) return std::nullopt;
  return SERVER->pid;
}

std::vector<std::int32_t> port_listeners() {
  auto sockets = port_sockets();
  if (!sockets || sockets->empty()) return {};
  std::set<std::uint64_t> wanted;
  for (const ListeningSocket& socket : *sockets) wanted.insert(socket.inode);
  const pid_t own = ::getpid();
  std::vector<std::int32_t> pids;
  for (pid_t pid : running_processes()) {
    if (pid == own) continue;
    auto held = socket_inodes_of(pid);
    if (std::ranges::any_of(held, [&](std::uint64_t inode) { return wanted.contains(inode); })) pids.push_back(pid);
  }
  return pids;
}

Result<fs::path> node_for_spawn(const fs::path& runtime) {
  if (!inside_app_bundle(runtime)) return runtime;
  TRY_ASSIGN(fs::path data_dir, bundle_manager::app_data_dir());
  fs::path runtime_dir = data_dir / "runtime";
  TRY(create_dir(runtime_dir, "create runtime dir"));

  fs::path target = runtime_dir / "node";
  std::error_code source_error, target_error;
  auto source_size = fs::file_size(runtime, source_error);
  auto target_size = fs::file_size(target, target_error);
  if (!source_error && !target_error && source_size == target_size) return target;

  fs::path partial = runtime_dir / "node.partial";
  std::error_code ec;
  fs::copy_file(runtime, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy Node runtime: {}", ec.message());
  fs::permissions(partial, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fail("chmod Node runtime: {}", ec.message());
  fs::rename(partial, target, ec);
  if (ec) return fail("install Node runtime: {}", ec.message());
  log::info(LOG_TARGET, "copied bundled Node out of the app bundle → {}", target.string());
  return target;
}

std::string server_path(const fs::path& runtime) {
  const char* inherited_value = std::getenv("PATH");
  std::string inherited = inherited_value && valid_utf8(inherited_value) ? inherited_value : "";
  fs::path dir = runtime.parent_path();
  if (dir.empty()) return inherited;
  return dir.string() + ":" + inherited;
}

std::string log_tail(const fs::path& log) {
  std::string text = read_whole_file(log, ENGINE_LOG_LIMIT).value_or("");
  if (!valid_utf8(text)) text.clear();
  auto lines = split_lines(text);
  std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
  std::string tail =
      fmt::format("{}", fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), "\n"));
  if (std::ranges::all_of(tail, is_ascii_space)) return fmt::format("(no server output; see {})", log.string());
  return fmt::format("{}\n\n(full log: {})", tail, log.string());
}

void stop() {
  auto shutdown_client = loopback_client(SHUTDOWN_TIMEOUT);
  auto probe = probe_client();
  if (shutdown_client && probe) {
    auto health = fetch_health(std::move(*probe));
    // Another user's engine on the shared port answers just the same; it is
    // theirs to stop, and the start that follows reports the port as held.
    if (health && health->app == "kestrune" && shutdown_is_ours()) {
      log::info(LOG_TARGET, "stopping launched projects on {}", SERVER_PORT);
      // Whatever the engine answers, the held child is ended below.
      (void)std::move(*shutdown_client).post(base_url() + "/api/shutdown");
    }
  }

  std::optional<Child> child;
  {
    MutexLock lock(SERVER_MUTEX);
    child.swap(SERVER);
  }
  if (!child) return;
  child->stdin_pipe.reset();
  auto deadline = Clock::now() + STOP_GRACE;
  while (true) {
    if (Clock::now() >= deadline) {
      ::kill(child->pid, SIGKILL);
      wait_blocking(child->pid);
      break;
    }
    if (try_wait(*child)) break;
    std::this_thread::sleep_for(STOP_POLL);
  }
}

Status start(const bundle_manager::Bundle& bundle, std::string_view download_page) {
  const Tuning timing = tuning();
  stop();

  free_port(timing.port_free_pass);
  if (port_held()) {
    return fail("Port {} is held by another process (pid {}) that Kestrune couldn't stop.", SERVER_PORT,
                list_text(port_listeners()));
  }

  TRY_ASSIGN(fs::path runtime, node_for_spawn(locate_runtime()));
  TRY_ASSIGN(fs::path data_dir, bundle_manager::app_data_dir());

  fs::path logs_dir = data_dir / "logs";
  TRY(create_dir(logs_dir, "create logs dir"));
  fs::path log_path = logs_dir / "server.log";
  UniqueFd log_out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log_out.get() < 0) return fail("create server log: {}", os_message(errno));
  UniqueFd log_err(::fcntl(log_out.get(), F_DUPFD_CLOEXEC, 0));
  if (log_err.get() < 0) return fail("clone server log: {}", os_message(errno));

  fs::path server_js = bundle.path / "server.js";
  log::info(LOG_TARGET, "starting Kestrune server v{}: {} {} (log {})", bundle.version, runtime.string(),
            server_js.string(), log_path.string());

  auto child = spawn_engine(runtime, server_js, bundle.path,
                            {
                                {"PATH", server_path(runtime)},
                                {"HOSTNAME", "127.0.0.1"},
                                {"PORT", std::to_string(SERVER_PORT)},
                                {"NODE_ENV", "production"},
                                {"KESTRUNE_HOME", data_dir.string()},
                                {"KESTRUNE_BUNDLE_VERSION", bundle.version},
                            },
                            log_out, log_err);
  if (!child) {
    return fail("Couldn't run the bundled Node.js runtime ({}): {}. Reinstall Kestrune from {}.", runtime.string(),
                os_message(child.error()), download_page);
  }
  {
    MutexLock lock(SERVER_MUTEX);
    SERVER = std::move(*child);
  }
  log_out.reset();
  log_err.reset();

  const auto deadline = Clock::now() + timing.health_wait;
  bool tables_warned = false;
  while (true) {
    std::optional<int> exited;
    std::optional<pid_t> child_pid;
    {
      MutexLock lock(SERVER_MUTEX);
      if (SERVER) {
        exited = try_wait(*SERVER);
        child_pid = SERVER->pid;
      }
    }
    if (exited) {
      stop();
      return fail("Kestrune server exited during startup ({}).\n\n{}", exit_status_text(*exited), log_tail(log_path));
    }
    // The listener is looked at on both sides of the probe, so a reply
    // counts only when the child held the port throughout. A foreign reply
    // ends the start: the child cannot bind a port that is taken.
    Listener before = child_pid ? engine_listener(*child_pid) : Listener::None;
    if (child_pid && answers_as(bundle.version)) {
      Listener after = engine_listener(*child_pid);
      auto vouched = [](Listener listener) { return listener == Listener::Child || listener == Listener::Unknown; };
      if (vouched(before) && vouched(after)) {
        if ((before == Listener::Unknown || after == Listener::Unknown) && !tables_warned) {
          warn_tables_unreadable();
          tables_warned = true;
        }
        log::info(LOG_TARGET, "Kestrune server listening on {}", base_url());
        return ok();
      }
      if (after == Listener::Other) {
        stop();
        return fail("Another process answered on port {} in place of the Kestrune server.", SERVER_PORT);
      }
    }
    if (Clock::now() >= deadline) {
      stop();
      return fail("Kestrune server did not respond within {}s.\n\n{}",
                  std::chrono::duration_cast<std::chrono::seconds>(timing.health_wait).count(), log_tail(log_path));
    }
    std::this_thread::sleep_for(HEALTH_POLL);
  }
}

}  // namespace kestrune::api_bridge
