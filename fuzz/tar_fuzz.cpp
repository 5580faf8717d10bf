// The self-update's archive installed over an application directory: no
// crash, nothing written outside the application's parent directory, the
// facility's own error texts, and afterwards a real directory in place of
// the application (the old one after a failure) and no staging left.
#include <unistd.h>

#include "fuzz_support.h"
#include "shell/archive_install.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  static const fs::path parent = fuzz::scratch_dir("parent");
  const fs::path app = parent / "Kestrune";
  std::error_code ec;
  fs::remove_all(app, ec);
  fs::create_directories(app);
  if (FILE* old = std::fopen((app / "Kestrune").c_str(), "w")) {
    std::fputs("old", old);
    std::fclose(old);
  }

  auto installed = shell::install_archive({data, size}, app, "Kestrune");
  if (!installed && !fuzz::known_error(installed.error(),
                                       {"unpack the update: ", "the update archive must hold one application directory",
                                        "the update has no `Kestrune` executable", "replace "}))
    fuzz::fault("tar: unexpected error {}", installed.error());

  if (fs::symlink_status(app, ec).type() != fs::file_type::directory) fuzz::fault("the application is not a directory");
  if (fs::symlink_status(app / "Kestrune", ec).type() == fs::file_type::not_found)
    fuzz::fault("the application has no executable");
  if (!installed && fuzz::tree(app) != std::set<std::string>{"Kestrune"})
    fuzz::fault("a failed install changed the application");
  for (const auto& entry : fs::directory_iterator(parent))
    if (entry.path() != app) fuzz::fault("left beside the application: {}", entry.path().string());
  if (fuzz::tree(fuzz::scratch_root()).size() != 1 + fuzz::tree(parent).size())
    fuzz::fault("written outside the application's parent");
  fuzz::check_outside();
  return 0;
}
