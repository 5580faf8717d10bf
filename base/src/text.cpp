/*
 * Trims white space from UTF-8 text and decodes it one code point at a time. next_code_point is
 * the shared decoder: it accepts only shortest-form sequences of one to four bytes up to U+10FFFF,
 * rejects surrogates, and moves the index only on success. trim_unicode_white_space uses it to
 * find the first and last code point that is not white space, and valid_utf8 walks the whole text
 * with it.
 */
#include "base/text.h"

#include <algorithm>

namespace kestrune {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // begin starts past the end and end at zero, so text of nothing but white space leaves begin >=
  // end and yields an empty view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    auto c = next_code_point(text, i);
    // The decoder left i unchanged, so it steps one byte here; that byte counts as content and can
    // bound the trimmed range.
    if (!c) ++i;  // an invalid byte is kept
    else if (is_white_space(*c)) continue;
    begin = std::min(begin, start);
    // end tracks the last kept code point, so trailing white space falls outside: " a " gives
    // begin 1, end 2.
    end = i;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

// Requires i < text.size(), since the lead byte is read without a check.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Leads 0x80 to 0xC1 are continuation bytes or would start overlong two-byte forms, so they get
  // length 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return std::nullopt;
  // Keeps the lead's payload bits: for a 3-byte lead, 0x7F >> 3 is 0x0F, the low four bits.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_utf8_continuation(text[i + k])) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, such as E0 80 80, which decodes to 0, below 0x800.
  if (cp < MIN_FOR_LENGTH[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!next_code_point(text, i)) return false;
  return true;
}

}  // namespace kestrune
