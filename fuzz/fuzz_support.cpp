/*
 * Implements the fuzz targets' shared checks. The scratch directory is made on the first call to
 * scratch_root, scratch_dir or check_outside, and the names in the temporary directory are
 * recorded then; check_outside compares the current names against that record. known_error accepts
 * an error that starts with a given prefix or equals os_message of errno 1 to 255.
 */
#include "fuzz_support.h"

#include <cerrno>
#include <system_error>

#include "base/result.h"

namespace kestrune::fuzz {
namespace fs = std::filesystem;

namespace {

std::set<std::string> os_messages() {
  std::set<std::string> messages;
  for (int error = 1; error < 256; ++error) messages.insert(os_message(error));
  return messages;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // Errors end the listing quietly: an unreadable directory yields the names gathered so far,
  // possibly none.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

struct Scratch {
  fs::path root;
  std::set<std::string> temp_entries;
};

Scratch& scratch() {
  static Scratch s = [] {
    std::string pattern = (fs::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fault("mkdtemp: {}", os_message(errno));
    // The listing is taken after mkdtemp, so the scratch directory is among the recorded names and
    // never trips check_outside.
    return Scratch{.root = pattern, .temp_entries = entries(fs::temp_directory_path())};
  }();
  return s;
}

}  // namespace

bool known_error(std::string_view error, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (error.starts_with(prefix)) return true;
  // Built once, on the first call that gets past the prefixes.
  static const std::set<std::string> messages = os_messages();
  return messages.contains(std::string(error));
}

const fs::path& scratch_root() { return scratch().root; }

fs::path scratch_dir(std::string_view name) {
  fs::path dir = scratch_root() / name;
  // Throws filesystem_error on failure, since no error_code is passed.
  fs::create_directories(dir);
  return dir;
}

void check_outside() {
  auto now = entries(fs::temp_directory_path());
  if (now != scratch().temp_entries) fault("something was written outside the scratch directory");
}

std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    paths.insert(it->path().lexically_relative(dir).string());
  return paths;
}

}  // namespace kestrune::fuzz
