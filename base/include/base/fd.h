// File descriptors: one owner that closes them, and the one way a whole
// buffer is written to a file, a pipe or a socket.
#pragma once

#include <string_view>
#include <utility>

#include "base/result.h"

namespace kestrune {

// Owns one file descriptor (or none, -1) and closes it when dropped. Moving
// hands the descriptor over; it is never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now (if any), ignoring the result.
  void reset();
  // Closes the descriptor now and returns what close(2) returned (errno is
  // set on -1): a write deferred by the file system may fail only here.
  int close();

 private:
  int fd_ = -1;
};

// What a descriptor written by write_all leads to.
enum class WriteTo {
  File,    // a file or a pipe: write(2)
  Socket,  // a socket: a peer that has gone yields EPIPE, never SIGPIPE
};

// Writes all of `data`, retrying after interruptions and short writes.
// Fails: the operating system's message alone; "Input/output error" for a
// write that makes no progress.
Status write_all(int fd, std::string_view data, WriteTo kind = WriteTo::File);

}  // namespace kestrune
