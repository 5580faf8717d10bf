// The write-all loop on pipes and sockets.
#include "base/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kestrune {
namespace {

// More than a pipe holds, so the writer sees short writes while the reader
// drains; everything arrives in order.
TEST(FdTest, WriteAllDeliversEverythingThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(write_end.get(), data));
  write_end.reset();
  reader.join();
  EXPECT_EQ(received, data);
}

// A socket whose peer has gone fails with the operating system's message;
// the process is not ended by a signal. Other failures give their message.
TEST(FdTest, WriteAllFailuresAreValues) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd mine(ends[0]);
  ::close(ends[1]);
  auto to_gone_peer = write_all(mine.get(), "hello", WriteTo::Socket);
  ASSERT_FALSE(to_gone_peer);
  EXPECT_EQ(to_gone_peer.error(), "Broken pipe");

  auto to_closed = write_all(-1, "x");
  ASSERT_FALSE(to_closed);
  EXPECT_EQ(to_closed.error(), "Bad file descriptor");

  EXPECT_TRUE(write_all(-1, ""));  // nothing to write touches nothing
}

// Moving hands the descriptor over; dropping closes it once; close reports
// what close(2) reported.
TEST(FdTest, UniqueFdClosesWhatItOwnsOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd write_end(ends[1]);
  {
    UniqueFd read_end(ends[0]);
    UniqueFd moved = std::move(read_end);
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the moved-from state is under test
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), ends[0]);
  }
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // closed with `moved`
  EXPECT_NE(::fcntl(ends[1], F_GETFD), -1);
  EXPECT_EQ(write_end.close(), 0);
  EXPECT_FALSE(write_end.valid());
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1);
  EXPECT_EQ(UniqueFd().close(), -1);
}

}  // namespace
}  // namespace kestrune
