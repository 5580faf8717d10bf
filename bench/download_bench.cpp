// download_bench URL   downloads URL with download_bytes (the launcher's
//                      archive download: the capped read, progress events,
//                      the 1 GiB cap) and prints the byte count.
//
// Compare with `curl -s -o /dev/null URL` against the same loopback server
// (see bench/README.md).

#include <cstdio>

#include "bundle_manager/client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download_bench URL\n");
    return 2;
  }
  std::uint64_t events = 0;
  // The shipped limits; a download asks no bundle server of its own.
  const kestrune::bundle_manager::ClientSettings settings{};
  auto bytes = kestrune::bundle_manager::download_bytes(
      argv[1], std::nullopt, [&](const kestrune::bundle_manager::Progress&) { ++events; }, settings);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  std::printf("%zu\n", bytes->size());
  return 0;
}
