// A bundle archive installed into the data directory of a scratch home: no
// crash, nothing written outside the bundles directory and the pointer
// files, and the installer's own error texts.
#include <cstdlib>

#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  // Runs once per process: HOME is pointed into the scratch directory and XDG_DATA_HOME removed
  // before app_data_dir is asked for the directory.
  static const fs::path data_dir = [] {
    ::setenv("HOME", fuzz::scratch_dir("home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    auto dir = bundle_manager::app_data_dir();
    if (!dir) fuzz::fault("no data directory: {}", dir.error());
    fs::create_directories(*dir);
    return *dir;
  }();
  std::error_code ec;
  // Each run starts with no bundles and no pending.json, so leftovers from an earlier input cannot
  // sway this one.
  fs::remove_all(data_dir / "bundles", ec);
  fs::remove(data_dir / "pending.json", ec);

  auto installed = [&] {
    // install_zip runs with BUNDLE_OP held, as the install bench also does.
    kestrune::MutexLock lock(kestrune::bundle_manager::BUNDLE_OP);
    return bundle_manager::install_zip("1.0.0", {data, size}, bundle_manager::Activate::No, [](auto) {});
  }();
  if (!installed &&
      !fuzz::known_error(installed.error(),
                         {"clear dest: ", "create dest: ", "zip open: ", "zip entry: ", "zip slip rejected: ",
                          "mkdir: ", "mkdir parent: ", "create file: ", "extract file: ", "chmod ",
                          "bundle v1.0.0 has no server.js", "clear old install: ", "create bundles dir: "}))
    fuzz::fault("zip: unexpected error {}", installed.error());

  // Whether `p` is `base` or inside it.
  auto within = [](const fs::path& p, const fs::path& base) {
    fs::path rel = p.lexically_relative(base);
    // lexically_relative gives an empty path when the two paths can't be related, and a leading
    // ".." when p lies outside base; base itself gives ".".
    return !rel.empty() && *rel.begin() != "..";
  };
  for (const std::string& path : fuzz::tree(fuzz::scratch_root())) {
    fs::path full = fuzz::scratch_root() / path;
    // Allowed are the data directory and its ancestors (within(data_dir, full), made by
    // create_directories above), anything in bundles, and pending.json.
    if (!within(data_dir, full) && !within(full, data_dir / "bundles") && full != data_dir / "pending.json")
      fuzz::fault("written outside the bundles directory: {}", path);
  }
  if (installed && !fs::is_regular_file(installed->path / "server.js", ec)) fuzz::fault("installed without server.js");
  fuzz::check_outside();
  return 0;
}
