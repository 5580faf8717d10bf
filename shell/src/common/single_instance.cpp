#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "shell::single_instance";
// A client that connects and then stalls must not hold the listener.
constexpr int READ_TIMEOUT_SECONDS = 2;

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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

fs::path single_instance_socket(std::string_view identifier) {
  std::string name(identifier);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '.' || c == '-'; }, '_');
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

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(const fs::path& socket, const Handoff& mine,
                                                                  Callback callback) {
  auto unguarded = [&](std::string_view why) {
    kestrune::log::warn(TARGET, "single-instance socket {}: {}; running without the guard", socket.string(), why);
    return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(socket, Outcome::Unguarded));
  };
  sockaddr_un address{};
  if (!to_address(socket, address)) return unguarded("path too long");

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return unguarded(std::strerror(errno));
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    // Handing over to another user's process would end this launch for
    // nothing: that process shows nothing to this user.
    if (peer_uid(client) != ::getuid()) {
      close_fd(client);
      return unguarded("it belongs to another user");
    }
    bool sent = write_all(client, encode_handoff(mine));
    close_fd(client);
    if (!sent) return unguarded("the running instance did not take the hand-over");
    return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(socket, Outcome::HandedOver));
  }
  int connect_error = errno;
  close_fd(client);
  if (connect_error == EACCES || connect_error == EPERM) return unguarded("it belongs to another user");
  if (connect_error != ECONNREFUSED && connect_error != ENOENT) return unguarded(std::strerror(connect_error));

  // Nobody answers: whatever file is there is stale.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return unguarded(std::strerror(errno));
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard(socket, Outcome::Listening));
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard->listen_fd_ < 0) return unguarded(std::strerror(errno));
  if (::bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return unguarded(std::strerror(errno));
  guard->remove_file_ = true;
  ::chmod(socket.c_str(), 0600);
  if (::listen(guard->listen_fd_, 8) != 0 || ::pipe2(guard->wake_fds_, O_CLOEXEC) != 0) {
    std::string why = std::strerror(errno);
    guard.reset();  // removes the file it bound
    return unguarded(why);
  }
  guard->callback_ = std::move(callback);
  guard->listener_ = std::thread([raw = guard.get()] { raw->listen_loop(); });
  return guard;
}

void SingleInstanceGuard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fds_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (peer_uid(connection) != ::getuid()) {
      close_fd(connection);
      continue;
    }
    timeval timeout{.tv_sec = READ_TIMEOUT_SECONDS, .tv_usec = 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string message = read_all(connection);
    close_fd(connection);
    auto handoff = decode_handoff(message);
    if (!handoff) {
      kestrune::log::warn(TARGET, "ignored a hand-over: {}", handoff.error());
      continue;
    }
    if (callback_) callback_(*handoff);
  }
}

void SingleInstanceGuard::close_listener() {
  if (listener_.joinable()) {
    char byte = 1;
    while (::write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  close_fd(listen_fd_);
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
  remove_file_ = false;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  bool remove = remove_file_;
  close_listener();
  if (remove) ::unlink(socket_.c_str());
}

}  // namespace shell
