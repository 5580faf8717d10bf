/*
 * Normalizes a slash-separated entry name: empty and "." parts are dropped and any ".." gives
 * none, so "/a//./b/" becomes "a/b".
 */
#include "base/entry_path.h"

#include <algorithm>

namespace kestrune {

std::optional<std::string> normal_entry_path(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  while (!name.empty()) {
    std::string_view part = name.substr(0, name.find('/'));
    // min, since the last part may have no slash after it.
    name.remove_prefix(std::min(name.size(), part.size() + 1));
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

}  // namespace kestrune
