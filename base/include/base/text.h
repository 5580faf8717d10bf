// Small texts that the launcher reads from other programs and files
// (listener-tool output, logs, signature files, command lines, version
// files): splitting, trimming and UTF-8 checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune {

// The bytes of a text, without a copy, for the interfaces that take bytes.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

// Trimming: one function per meaning of "blank".

// The C locale's white space: space, tab, line feed, vertical tab, form feed
// and carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without is_ascii_space characters at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` without characters of the Unicode White_Space property (U+0085,
// U+00A0, U+2000..U+200A, U+3000... as well as the ASCII ones) at either end.
// Bytes that are not valid UTF-8 count as not white space.
std::string_view trim_unicode_white_space(std::string_view text);

// UTF-8.

// True for a byte that continues a UTF-8 sequence (10xxxxxx): a cut placed
// before such a byte would split a character.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at byte `i` of `text` (i < text.size()) and
// moves `i` past it; none, with `i` unmoved, when the sequence is not
// well-formed: an overlong form, a surrogate, a code point above U+10FFFF,
// a stray continuation byte or a sequence cut off.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// True when all of `text` is well-formed UTF-8 in the sense of
// next_code_point.
bool valid_utf8(std::string_view text);

}  // namespace kestrune
