#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/socket.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "shell::single_instance";
// A client that connects and then stalls must not hold the listener.
constexpr int READ_TIMEOUT_SECONDS = 2;
// A listener whose accept queue stays full must not hold the launch either.
constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(500);
// A full queue of this user's own instance means a burst of launches that it
// is still working through: the launch tries again for this long, pausing
// between tries, before it gives up (it never starts a second instance).
constexpr auto BUSY_WAIT = std::chrono::seconds(10);
constexpr auto BUSY_PAUSE = std::chrono::milliseconds(100);
constexpr int SEND_TIMEOUT_SECONDS = 2;
// Another launch holds its turn only to probe, remove a stale file, bind
// and listen: polling this often adds nothing a person notices.
constexpr auto TURN_PAUSE = std::chrono::milliseconds(2);
// A launch that lost the bind to one that takes no turns looks again once
// that one has had the time to listen.
constexpr auto LOST_BIND_PAUSE = std::chrono::milliseconds(10);
// An ending instance waits this long at most for its turn to remove its file.
constexpr auto TURN_AT_EXIT = std::chrono::seconds(2);
// Above any real hand-over (the kernel caps a command line well below it);
// a peer that sends more does not hold the listener or its memory.
constexpr std::size_t MAX_HANDOFF_BYTES = 8 * 1024 * 1024;

bool to_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// Everything the peer sends until it closes; none past `limit` bytes. A
// message counts only when the peer closed its end: one cut short by the
// receive time-out or an error may lack arguments that still look whole.
kestrune::Result<std::string> read_all(int fd, std::size_t limit) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kestrune::fail("it ended before the launch finished sending");
      return kestrune::fail(kestrune::os_message(errno));
    }
    if (static_cast<std::size_t>(n) > limit - data.size()) return kestrune::fail("longer than {} bytes", limit);
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// What one place holds.
struct Probe {
  enum class Kind {
    Absent,     // nothing there: free to listen
    Stale,      // this user's socket that nobody listens on: free once removed
    Answering,  // an instance of this user listens: `fd` is connected to it
    Busy,       // this user's socket whose listener's queue stays full
    Unusable,   // not this user's to use, or failed: `why` says so
  };
  Kind kind = Kind::Absent;
  kestrune::UniqueFd fd{};
  std::string why{};
};

Probe probe(const fs::path& path) {
  sockaddr_un address{};
  if (!to_address(path, address)) return {.kind = Probe::Kind::Unusable, .why = "path too long"};
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {.kind = Probe::Kind::Absent};
    return {.kind = Probe::Kind::Unusable, .why = kestrune::os_message(errno)};
  }
  // Checked before any connect: another user's listener is never reached,
  // and a link is never followed.
  if (status.st_uid != ::getuid()) return {.kind = Probe::Kind::Unusable, .why = "it belongs to another user"};
  if (!S_ISSOCK(status.st_mode)) return {.kind = Probe::Kind::Unusable, .why = "it is not a socket"};

  kestrune::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {.kind = Probe::Kind::Unusable, .why = kestrune::os_message(errno)};
  int error =
      kestrune::connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address), CONNECT_TIMEOUT);
  if (error == 0) {
    // The file may have changed hands since lstat; the listener's own
    // credentials settle it.
    if (peer_uid(fd.get()) != ::getuid()) return {.kind = Probe::Kind::Unusable, .why = "it belongs to another user"};
    return {.kind = Probe::Kind::Answering, .fd = std::move(fd)};
  }
  fd.reset();
  if (error == ECONNREFUSED || error == ENOENT) return {.kind = Probe::Kind::Stale};
  // Only a listener makes a connect wait, and the file is this user's.
  if (error == ETIMEDOUT) return {.kind = Probe::Kind::Busy, .why = "the instance there does not accept"};
  return {.kind = Probe::Kind::Unusable, .why = kestrune::os_message(error)};
}

// Hands over on a connection that probe answered, and closes it.
bool hand_over(kestrune::UniqueFd connection, const Handoff& mine) {
  const int fd = connection.get();
  int flags = ::fcntl(fd, F_GETFL);
  bool ready = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  timeval timeout{.tv_sec = SEND_TIMEOUT_SECONDS, .tv_usec = 0};
  ready = ready && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0;
  return ready && kestrune::write_all(fd, encode_handoff(mine), kestrune::WriteTo::Socket);
}

// The lock file that this user's launches take turns on: beside the socket at
// this user's own place, or, when there is none, beside the shared one.
fs::path turns_file(const fs::path& shared, const fs::path& own) {
  const fs::path& beside = own.empty() ? shared : own;
  return beside.parent_path() / (beside.stem().string() + ".lock");
}

// Waits until `deadline` for the exclusive lock on `path`, held while the
// descriptor is open. Like the shared socket, a file that is not this user's
// own regular file (a link is never followed) is left alone.
kestrune::Result<kestrune::UniqueFd> take_turn(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
  kestrune::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return kestrune::fail(kestrune::os_message(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return kestrune::fail(kestrune::os_message(errno));
  if (status.st_uid != ::getuid()) return kestrune::fail("it belongs to another user");
  if (!S_ISREG(status.st_mode)) return kestrune::fail("it is not a regular file");
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return kestrune::fail(kestrune::os_message(errno));
    if (std::chrono::steady_clock::now() >= deadline) return kestrune::fail("another launch keeps it locked");
    std::this_thread::sleep_for(TURN_PAUSE);
  }
}

}  // namespace

fs::path single_instance_socket(std::string_view identifier) {
  std::string name(identifier);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == '-'; }, '_');
  return fs::path("/tmp") / (name + "_si.sock");
}

std::string encode_handoff(const Handoff& handoff) {
  std::string message = handoff.cwd;
  message.append(2, '\0');
  for (std::size_t i = 0; i < handoff.args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message += handoff.args[i];
  }
  return message;
}

kestrune::Result<fs::path> own_single_instance_socket(std::string_view identifier) {
  fs::path name = single_instance_socket(identifier).filename();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    fs::path dir(runtime);
    struct stat status {};
    if (dir.is_absolute() && ::lstat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::getuid() && (status.st_mode & 077) == 0)
      return dir / name;
  }
  auto data = kestrune::platform::app_data_dir(identifier);
  if (!data) return kestrune::fail("no home directory");
  return *data / name;
}

kestrune::Result<Handoff> decode_handoff(std::string_view message) {
  std::size_t split = message.find(std::string_view("\0\0", 2));
  if (split == std::string_view::npos) return kestrune::fail("malformed hand-over message");
  Handoff handoff{.cwd = std::string(message.substr(0, split))};
  std::string_view rest = message.substr(split + 2);
  if (rest.empty()) return handoff;
  for (;;) {
    std::size_t end = rest.find('\0');
    handoff.args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return handoff;
}

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(const fs::path& shared, const fs::path& own,
                                                                  const Handoff& mine, const Callback& callback) {
  auto finish = [](const fs::path& socket, Outcome outcome) {
    return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(socket, outcome));
  };
  auto hand_over_at = [&](Probe& answering, const fs::path& socket) {
    if (hand_over(std::move(answering.fd), mine)) return finish(socket, Outcome::HandedOver);
    kestrune::log::warn(TARGET,
                        "single-instance socket {}: the running instance did not take the hand-over; "
                        "running without the guard",
                        socket.string());
    return finish(socket, Outcome::Unguarded);
  };
  // Probing, removing a stale file, binding and listening are one step among
  // this user's launches: two that find no instance at the same moment would
  // otherwise both listen, or the second would remove the first's fresh
  // socket as stale. The turn is not held while waiting for a busy instance.
  const fs::path turns = turns_file(shared, own);
  if (!own.empty()) {  // the lock file stands there, and the directory may be new
    std::error_code ec;
    fs::create_directories(own.parent_path(), ec);
  }
  kestrune::UniqueFd turn;
  bool without_turns = false;  // the lock file is unusable: as before, unserialised
  // An instance may listen at either place: the /tmp path may have been
  // another user's when it started.
  Probe at_shared, at_own;
  const auto give_up = std::chrono::steady_clock::now() + BUSY_WAIT;
  for (;;) {
    if (!turn.valid() && !without_turns) {
      auto taken = take_turn(turns, give_up);
      if (taken) {
        turn = std::move(*taken);
      } else {
        kestrune::log::warn(TARGET, "single-instance lock {}: {}; launches at the same moment are not kept apart",
                            turns.string(), taken.error());
        without_turns = true;
      }
    }

    at_shared = probe(shared);
    if (at_shared.kind == Probe::Kind::Answering) {
      turn.reset();
      return hand_over_at(at_shared, shared);
    }
    at_own = own.empty() ? Probe{.kind = Probe::Kind::Unusable, .why = "no place of this user's own"} : probe(own);
    if (at_own.kind == Probe::Kind::Answering) {
      turn.reset();
      return hand_over_at(at_own, own);
    }
    if (at_shared.kind == Probe::Kind::Busy || at_own.kind == Probe::Kind::Busy) {
      turn.reset();
      // Our own instance holds the socket: listening anywhere else would
      // make a second instance beside it.
      if (std::chrono::steady_clock::now() >= give_up) {
        const fs::path& busy = at_shared.kind == Probe::Kind::Busy ? shared : own;
        kestrune::log::warn(TARGET,
                            "single-instance socket {}: the running instance did not accept the hand-over "
                            "within {} s; ending",
                            busy.string(), BUSY_WAIT.count());
        return finish(busy, Outcome::Busy);
      }
      std::this_thread::sleep_for(BUSY_PAUSE);
      continue;
    }
    // Another launch of ours that takes no turns may have bound the path
    // since the probe: look again, and hand over once it listens.
    auto lost_the_bind = [&](bool taken) {
      if (!taken || std::chrono::steady_clock::now() >= give_up) return false;
      turn.reset();
      std::this_thread::sleep_for(LOST_BIND_PAUSE);
      return true;
    };
    std::string why = at_shared.why;
    if (at_shared.kind == Probe::Kind::Absent || at_shared.kind == Probe::Kind::Stale) {
      bool taken = false;
      auto guard = listen_at(shared, at_shared.kind == Probe::Kind::Stale, turns, callback, taken);
      if (guard) return std::move(*guard);
      if (lost_the_bind(taken)) continue;
      why = guard.error();
    }
    if (!own.empty() && (at_own.kind == Probe::Kind::Absent || at_own.kind == Probe::Kind::Stale)) {
      kestrune::log::warn(TARGET, "single-instance socket {}: {}; using {}", shared.string(), why, own.string());
      bool taken = false;
      auto guard = listen_at(own, at_own.kind == Probe::Kind::Stale, turns, callback, taken);
      if (guard) return std::move(*guard);
      if (lost_the_bind(taken)) continue;
      why = fmt::format("{}; {}: {}", why, own.string(), guard.error());
    } else if (!own.empty()) {
      why = fmt::format("{}; {}: {}", why, own.string(), at_own.why);
    }
    kestrune::log::warn(TARGET, "single-instance socket {}: {}; running without the guard", shared.string(), why);
    return finish(shared, Outcome::Unguarded);
  }
}

kestrune::Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::listen_at(const fs::path& socket,
                                                                                      bool stale, const fs::path& turns,
                                                                                      const Callback& callback,
                                                                                      bool& taken) {
  sockaddr_un address{};
  if (!to_address(socket, address)) return kestrune::fail("path too long");
  // Nobody answers: the file is this user's stale socket.
  if (stale && ::unlink(socket.c_str()) != 0 && errno != ENOENT) return kestrune::fail(kestrune::os_message(errno));
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard(socket, Outcome::Listening));
  guard->listen_fd_ = kestrune::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!guard->listen_fd_.valid()) return kestrune::fail(kestrune::os_message(errno));
  // bind never follows a link, and fails when anything took the path meanwhile.
  if (::bind(guard->listen_fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    taken = errno == EADDRINUSE;
    return kestrune::fail(kestrune::os_message(errno));
  }
  guard->turns_ = turns;
  struct stat bound {};
  if (::lstat(socket.c_str(), &bound) == 0) guard->bound_ = {bound.st_dev, bound.st_ino};
  guard->remove_file_ = true;
  ::chmod(socket.c_str(), 0600);
  int wake[2] = {-1, -1};
  if (::listen(guard->listen_fd_.get(), 8) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    std::string why = kestrune::os_message(errno);
    guard.reset();  // removes the file it bound
    return kestrune::fail(why);
  }
  guard->wake_read_ = kestrune::UniqueFd(wake[0]);
  guard->wake_write_ = kestrune::UniqueFd(wake[1]);
  guard->callback_ = callback;
  guard->listener_ = std::thread([raw = guard.get()] { raw->listen_loop(); });
  return guard;
}

void SingleInstanceGuard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{.fd = listen_fd_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    kestrune::UniqueFd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid() || peer_uid(connection.get()) != ::getuid()) continue;
    timeval timeout{.tv_sec = READ_TIMEOUT_SECONDS, .tv_usec = 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    auto message = read_all(connection.get(), MAX_HANDOFF_BYTES);
    connection.reset();
    if (!message) {
      kestrune::log::warn(TARGET, "ignored a hand-over: {}", message.error());
      continue;
    }
    auto handoff = decode_handoff(*message);
    if (!handoff) {
      kestrune::log::warn(TARGET, "ignored a hand-over: {}", handoff.error());
      continue;
    }
    if (callback_) callback_(*handoff);
  }
}

void SingleInstanceGuard::close_listener() {
  if (listener_.joinable()) {
    (void)kestrune::write_all(wake_write_.get(), "\1");
    listener_.join();
  }
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
  remove_file_ = false;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  bool remove = remove_file_;
  close_listener();
  if (!remove) return;
  // Once the listener is closed, a launch may find the file stale and bind a
  // new one in its place: only the file this guard bound is removed, checked
  // and removed within a turn so that no launch replaces it in between.
  auto turn = take_turn(turns_, std::chrono::steady_clock::now() + TURN_AT_EXIT);
  struct stat status {};
  if (::lstat(socket_.c_str(), &status) == 0 && std::pair(status.st_dev, status.st_ino) == bound_)
    ::unlink(socket_.c_str());
}

}  // namespace shell
