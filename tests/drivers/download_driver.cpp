// One download of the launcher's, in a process of its own, for the tests
// that measure its memory or run it under an address-space limit (a test
// process runs its server's threads, so it never forks to do either):
//
//   download_driver AS_LIMIT bundle CAP URL
//       the bundle client's archive download, at most CAP bytes
//   download_driver AS_LIMIT manifest CAP URL
//       the self-update's manifest check, at most CAP bytes
//   download_driver AS_LIMIT archive CAP URL SIGNATURE PUBKEY INSTALL_DIR
//       the self-update's download and install of version 1.0.3 (over
//       1.0.2), the archive at most CAP bytes
//
// AS_LIMIT, when not 0, is the address-space limit in bytes, set before
// anything else runs. Prints "growth N" (how far the peak resident size rose
// above the resident size at the start, in bytes), "complete 0|1" (whether
// the whole body arrived) and "error TEXT" (empty on success).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "bundle_manager/client.h"
#include "shell/self_update.h"

namespace {

using namespace std::chrono_literals;

std::int64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return -1;
}

struct Outcome {
  bool complete = false;
  std::string error{};
};

Outcome bundle(std::uint64_t cap, const std::string& url) {
  kestrune::bundle_manager::ClientSettings settings{.download_timeout = 20s, .max_bundle_bytes = cap};
  auto archive = kestrune::bundle_manager::download_bytes(
      url, std::nullopt, [](const auto&) {}, settings);
  return archive ? Outcome{.complete = true} : Outcome{.error = archive.error()};
}

shell::Updater updater(const std::string& endpoint) {
  return shell::Updater{.endpoints = {endpoint},
                        .current_version = "1.0.2",
                        .timeout = 20s,
                        .executable_name = "Kestrune",
                        .user_agent = "Kestrune/1.0.2 self-update"};
}

Outcome manifest(std::uint64_t cap, const std::string& url) {
  shell::Updater capped = updater(url);
  capped.max_manifest_bytes = cap;
  auto update = shell::check(capped);
  return update ? Outcome{.complete = true} : Outcome{.error = update.error()};
}

Outcome archive(std::uint64_t cap, const std::string& url, char** rest) {
  shell::Update update{.updater = updater(url), .version = "1.0.3", .download_url = url, .signature = rest[0]};
  update.updater.pubkey = rest[1];
  update.updater.install_dir = rest[2];
  update.updater.max_archive_bytes = cap;
  Outcome outcome;
  auto installed = shell::download_and_install(update, {}, [&] { outcome.complete = true; });
  if (!installed) outcome.error = installed.error();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  if (std::uint64_t limit = std::strtoull(argv[1], nullptr, 10); limit > 0) {
    rlimit address_space{.rlim_cur = limit, .rlim_max = limit};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) return 3;
  }
  const std::string_view kind = argv[2];
  const std::uint64_t cap = std::strtoull(argv[3], nullptr, 10);
  const std::string url = argv[4];
  const std::int64_t before = status_bytes("VmRSS");
  Outcome outcome;
  if (kind == "bundle") {
    outcome = bundle(cap, url);
  } else if (kind == "manifest") {
    outcome = manifest(cap, url);
  } else if (kind == "archive" && argc == 8) {
    outcome = archive(cap, url, argv + 5);
  } else {
    return 2;
  }
  std::printf("growth %lld\ncomplete %d\nerror %s\n", static_cast<long long>(status_bytes("VmHWM") - before),
              outcome.complete ? 1 : 0, outcome.error.c_str());
  return 0;
}
