// Whole numbers written as plain digits, as version files, URLs, the
// process table and the kernel's socket tables give them.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace kestrune {

enum class NumberError {
  NotANumber,  // empty, or anything but digits of the base
  TooLarge,    // digits only, but past what the type holds
};

// The number `text` spells in digits of `base` (10, or 16 in either case)
// and nothing else: no sign, no "0x", no white space, all of `text`
// consumed. Leading zeros are allowed; callers that refuse them check first.
// Digits alone that the type cannot hold are TooLarge, even when something
// else follows them.
template <std::integral Number>
tl::expected<Number, NumberError> parse_digits(std::string_view text, int base = 10) {
  // from_chars takes a minus sign for signed types; no caller wants one.
  if (text.empty() || text.front() == '-') return tl::unexpected(NumberError::NotANumber);
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error == std::errc::result_out_of_range) return tl::unexpected(NumberError::TooLarge);
  if (error != std::errc() || end != text.data() + text.size()) return tl::unexpected(NumberError::NotANumber);
  return value;
}

}  // namespace kestrune
