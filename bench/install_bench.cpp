// install_bench ZIP [VERSION]: installs ZIP with activation into the
// application data directory that the environment resolves (set HOME), the
// way the launcher installs a bundle, and prints the bundle's directory, or
// the error text. Its whole-process time is compared with bsdtar and unzip
// on the same archive (bench/README.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "bundle_manager/bundle_manager.h"

namespace {

// The launcher holds the archive whole in memory, so the bench does too.
bool read_whole(const char* path, std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return false;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune::bundle_manager;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: install_bench ZIP [VERSION]\n");
    return 1;
  }
  // Standard output carries only the result.
  kestrune::log::set_sink([](kestrune::log::Level, std::string_view target, std::string_view message) {
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  });
  std::vector<std::uint8_t> archive;
  if (!read_whole(argv[1], archive)) {
    std::printf("read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::lock_guard lock(BUNDLE_OP());
  auto bundle = install_zip(argc == 3 ? argv[2] : "1.0.0", archive, Activate::Yes, [](Progress) {});
  if (!bundle) {
    std::printf("%s\n", bundle.error().c_str());
    return 1;
  }
  std::printf("%s\n", bundle->path.c_str());
  return 0;
}
