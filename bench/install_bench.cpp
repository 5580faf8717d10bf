// install_bench ZIP [VERSION]: installs ZIP with activation into the
// application data directory that the environment resolves (set HOME), the
// way the launcher installs a bundle, and prints the bundle's directory, or
// the error text. Its whole-process time is compared with bsdtar and unzip
// on the same archive (bench/README.md).
#include <cstdio>
#include <limits>
#include <span>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"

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
  // The launcher holds the archive whole in memory, so the bench does too.
  auto archive = kestrune::read_whole_file(argv[1], std::numeric_limits<std::size_t>::max());
  if (!archive) {
    std::printf("read %s: %s\n", argv[1], archive.error().c_str());
    return 1;
  }
  const std::span<const std::uint8_t> bytes = kestrune::bytes_of(*archive);
  kestrune::MutexLock lock(BUNDLE_OP);
  auto bundle = install_zip(argc == 3 ? argv[2] : "1.0.0", bytes, Activate::Yes, [](const Progress&) {});
  if (!bundle) {
    std::printf("%s\n", bundle.error().c_str());
    return 1;
  }
  std::printf("%s\n", bundle->path.c_str());
  return 0;
}
