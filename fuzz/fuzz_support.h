// Shared by the fuzz targets: the input as text, a failed oracle as a crash
// that libFuzzer reports, and the checks of the archive targets that nothing
// was written outside their directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken oracle: reported and ended like a sanitizer finding.
template <class... Args>
[[noreturn]] void fault(fmt::format_string<Args...> format, Args&&... args) {
  std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// True when `error` begins with one of `prefixes` or is an operating-system
// message alone.
bool known_error(std::string_view error, std::initializer_list<std::string_view> prefixes);

// A fresh directory under the system's temporary directory, made once per
// process, with a sibling list of what else lies there; `check_outside`
// fails when anything in the temporary directory appeared or vanished since.
const std::filesystem::path& scratch_root();
void check_outside();

// `name` in scratch_root, created (with parents) on each call.
std::filesystem::path scratch_dir(std::string_view name);

// Every path under `dir` (not following links), relative to it.
std::set<std::string> tree(const std::filesystem::path& dir);

}  // namespace kestrune::fuzz
