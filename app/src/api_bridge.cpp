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

#include "api_bridge/port_owners.h"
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
using port_owners::Listener;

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

port_owners::Host host_of(const Tuning& tuning) {
  return {.port = tuning.port,
          .proc_root = tuning.proc_root,
          .pidfd_open_error = tuning.pidfd_open_error,
          .pidfd_send_signal_error = tuning.pidfd_send_signal_error};
}

port_owners::Host host() { return host_of(tuning()); }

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
      {.request_timeout = HEALTH_TIMEOUT, .transfer_timeout = HEALTH_TIMEOUT, .proxy = http::Proxy::None});
}

// True when GET /api/health names this product with `version`.
bool answers_as(std::string_view version) {
  auto client = probe_client();
  if (!client) return false;
  auto health = fetch_health(std::move(*client));
  return health && health->app == "kestrune" && health->bundle_version == version;
}

// True when something accepts a TCP connection on 127.0.0.1 at the port
// within CONNECT_TIMEOUT, or when the attempt is still pending then while a
// socket listens there: a listener whose accept queue is full drops the
// handshake and holds the port all the same, whereas one that was closing
// as the handshake reached it may leave it unanswered and is gone.
bool port_held() {
  int error = connect_loopback(tuning().port, CONNECT_TIMEOUT);
  if (error == ETIMEDOUT) return port_owners::loopback_listened(host());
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

// `line` (valid UTF-8) up to LOG_LINE_LIMIT characters, and the marker when
// there was more.
std::string cut_line(std::string_view line) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (is_utf8_continuation(line[i])) continue;
    if (characters++ == LOG_LINE_LIMIT) return fmt::format("{}{}", line.substr(0, i), LINE_CUT_MARKER);
  }
  return std::string(line);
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

std::string base_url() { return fmt::format("http://127.0.0.1:{}", tuning().port); }

void set_tuning(const Tuning& value) {
  MutexLock lock(TUNING_MUTEX);
  TUNING = value;
}

std::optional<pid_t> held_pid() {
  MutexLock lock(SERVER_MUTEX);
  if (!SERVER) return std::nullopt;
  return SERVER->pid;
}

std::vector<std::int32_t> port_listeners() { return port_owners::listeners(host()); }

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
  FileTail window = read_file_tail(log, LOG_TAIL_BYTES).value_or(FileTail{});
  std::string_view text = window.text;
  if (!window.from_start) {
    // The window's first line may be the end of a longer one, cut anywhere,
    // even inside a character. It goes unless it is all the window shows
    // (the end of one line longer than the window).
    std::size_t feed = text.find('\n');
    std::string_view rest = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    if (!std::ranges::all_of(rest, is_ascii_space)) {
      text = rest;
    } else {
      while (!text.empty() && is_utf8_continuation(text.front())) text.remove_prefix(1);
    }
  }
  if (!valid_utf8(text)) text = {};
  auto lines = split_lines(text);
  std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
  std::vector<std::string> shown;
  for (auto it = lines.begin() + static_cast<std::ptrdiff_t>(first); it != lines.end(); ++it) {
    shown.push_back(cut_line(*it));
  }
  std::string tail = fmt::format("{}", fmt::join(shown, "\n"));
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
    if (health && health->app == "kestrune" && port_owners::shutdown_is_ours(host())) {
      log::info(LOG_TARGET, "stopping launched projects on {}", tuning().port);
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

  port_owners::free_port(host_of(timing), timing.port_free_pass);
  if (port_held()) {
    return fail("Port {} is held by another process (pid {}) that Kestrune couldn't stop.", timing.port,
                port_owners::list_text(port_listeners()));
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
                                {"PORT", std::to_string(timing.port)},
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

  const auto where = host_of(timing);
  const auto deadline = Clock::now() + timing.health_wait;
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
    Listener before = child_pid ? port_owners::engine_listener(where, *child_pid) : Listener::None;
    if (child_pid && answers_as(bundle.version)) {
      Listener after = port_owners::engine_listener(where, *child_pid);
      auto vouched = [](Listener listener) { return listener == Listener::Child || listener == Listener::Unknown; };
      if (vouched(before) && vouched(after)) {
        if (before == Listener::Unknown || after == Listener::Unknown) port_owners::warn_tables_unreadable(where);
        log::info(LOG_TARGET, "Kestrune server listening on {}", base_url());
        return ok();
      }
      if (after == Listener::Other) {
        stop();
        return fail("Another process answered on port {} in place of the Kestrune server.", timing.port);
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
