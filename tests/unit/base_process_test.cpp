// Starting child processes: the environment merge, the program lookup, the
// streams, the working directory and the signal state a child starts with.
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace kestrune::process {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::write_file;

TEST(ProcessTest, MergeEnvironmentDropsWhatItSetsOrUnsets) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    Variables set;
    std::vector<std::string> unset;
    std::vector<std::string> merged;
  };
  const Case cases[] = {
      {"nothing changed", {"A=1", "B=2"}, {}, {}, {"A=1", "B=2"}},
      {"set replaces and goes last", {"A=1", "B=2"}, {{"A", "3"}}, {}, {"B=2", "A=3"}},
      {"set adds in its order", {"A=1"}, {{"C", "3"}, {"B", ""}}, {}, {"A=1", "C=3", "B="}},
      {"unset removes", {"A=1", "B=2", "C=3"}, {}, {"B", "X"}, {"A=1", "C=3"}},
      {"names match whole", {"PATH=/bin", "PATHX=1", "PAT=2"}, {{"PATH", "/x"}}, {}, {"PATHX=1", "PAT=2", "PATH=/x"}},
      {"every copy of a name goes", {"A=1", "A=2", "B=3"}, {}, {"A"}, {"B=3"}},
      {"a value may hold '='", {"A=x=y"}, {}, {}, {"A=x=y"}},
      {"an entry without '=' is its own name", {"A", "B=1"}, {}, {"A"}, {"B=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_environment(c.environment, c.set, c.unset), c.merged) << c.name;
}

// The child's wait status, waited for without a time limit (every child here
// ends by itself).
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ChildTest : public ::testing::Test {
 protected:
  // Runs `script` in /bin/sh with `options` for the rest; its standard output
  // and error go to the file `out` unless the options say otherwise. The
  // child's exit code, or -1 when it did not start.
  int run(const std::string& script, Options options) {
    int fd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.out.kind == Stream::Kind::Inherited) options.out = descriptor(fd);
    if (options.err.kind == Stream::Kind::Inherited) options.err = descriptor(fd);
    options.program = "/bin/sh";
    options.argv = {"sh", "-c", script};
    auto pid = spawn(options);
    ::close(fd);
    if (!pid) return -1;
    int status = wait_status(*pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path out() const { return dir_.path() / "out"; }
  fs::path dir() const { return dir_.path(); }

 private:
  ScopedTempDir dir_;
};

TEST_F(ChildTest, EnvironmentIsOursWithTheOverlay) {
  ::setenv("KESTRUNE_KEPT", "kept", 1);
  ::setenv("KESTRUNE_DROPPED", "dropped", 1);
  ::setenv("KESTRUNE_REPLACED", "old", 1);
  int code =
      run("printf '%s|%s|%s|%s' \"$KESTRUNE_KEPT\" \"${KESTRUNE_DROPPED-unset}\" \"$KESTRUNE_REPLACED\" "
          "\"$KESTRUNE_ADDED\"",
          {.set = {{"KESTRUNE_REPLACED", "new"}, {"KESTRUNE_ADDED", "a b"}}, .unset = {"KESTRUNE_DROPPED"}});
  ::unsetenv("KESTRUNE_KEPT");
  ::unsetenv("KESTRUNE_DROPPED");
  ::unsetenv("KESTRUNE_REPLACED");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(out()), "kept|unset|new|a b");
}

TEST_F(ChildTest, StreamsAndWorkingDirectory) {
  write_file(dir() / "sub" / "here", "");
  int code = run("ls; cat; echo err >&2", {.cwd = dir() / "sub", .in = DEV_NULL, .err = DEV_NULL});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(out()), "here\n");
}

// A bare name is found along the PATH the child gets, not along ours.
TEST_F(ChildTest, BareNameIsLookedUpAlongTheChildsPath) {
  fs::path bin = dir() / "bin";
  write_file(bin / "greet", "#!/bin/sh\necho hello\n");
  fs::permissions(bin / "greet", fs::perms::owner_all);
  write_file(bin / "plain", "#!/bin/sh\n");  // not executable: passed over
  int fd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto pid = spawn(
      {.program = "greet", .argv = {"greet"}, .set = {{"PATH", "/nowhere::" + bin.string()}}, .out = descriptor(fd)});
  ::close(fd);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(wait_status(*pid), 0);
  EXPECT_EQ(read_file(out()), "hello\n");

  struct Case {
    std::string program;
    std::string path;
    int error;
  };
  const Case failures[] = {
      {"greet", "/nowhere", ENOENT},           // on no directory of the child's PATH
      {"sh", bin.string(), ENOENT},            // on ours only
      {"plain", bin.string(), ENOENT},         // not executable
      {"/nonexistent/program", "", ENOENT},    // a path is not looked up
      {(bin / "plain").string(), "", EACCES},  // the exec's own error
  };
  for (const Case& c : failures) {
    auto failed = spawn({.program = c.program, .argv = {c.program}, .set = {{"PATH", c.path}}});
    EXPECT_EQ(failed ? 0 : failed.error(), c.error) << c.program << " on " << c.path;
    if (failed) wait_status(*failed);
  }
}

// The child starts with our blocked and ignored signals unless they are reset.
TEST_F(ChildTest, SignalStateIsInheritedOrReset) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // SigBlk and SigIgn of the child's status (bit n-1 is signal n), read by
  // the child itself: a shell would change them.
  struct Case {
    Signals signals;
    bool usr1_blocked;
    bool pipe_ignored;
  };
  for (Case c : {Case{Signals::Inherited, true, true}, Case{Signals::Reset, false, false}}) {
    int fd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto pid = spawn({.program = "grep",
                      .argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                      .out = descriptor(fd),
                      .signals = c.signals});
    ::close(fd);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_EQ(wait_status(*pid), 0);
    std::string text = read_file(out());
    auto mask = [&](std::string_view field) {
      std::size_t at = text.find(field);
      return at == std::string::npos ? 0 : std::stoull(text.substr(at + field.size()), nullptr, 16);
    };
    EXPECT_EQ((mask("SigBlk:") >> (SIGUSR1 - 1)) & 1, c.usr1_blocked ? 1u : 0u) << text;
    EXPECT_EQ((mask("SigIgn:") >> (SIGPIPE - 1)) & 1, c.pipe_ignored ? 1u : 0u) << text;
  }
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace kestrune::process
