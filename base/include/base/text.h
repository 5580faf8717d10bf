// Splitting small texts that the launcher reads from other programs and
// files: listener-tool output, logs, signature files, command lines.
#pragma once

#include <string_view>
#include <vector>

namespace kestrune {

// The pieces of `text` ended by `separator`. A final separator begins no
// further piece: "a\nb\n" and "a\nb" both give {"a", "b"}; "" gives {}.
inline std::vector<std::string_view> split_terminated(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return pieces;
}

// Lines split at line feeds, as split_terminated; a carriage return before a
// line feed belongs to the line end.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_terminated(text, '\n');
  const bool last_ended = text.ends_with('\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if ((i + 1 < lines.size() || last_ended) && lines[i].ends_with('\r')) lines[i].remove_suffix(1);
  }
  return lines;
}

}  // namespace kestrune
