// Plain digits to numbers: what each reader of versions, ports, the process
// table and the kernel's socket tables may rely on.
#include "base/number.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <cstdint>
#include <string_view>

namespace kestrune {
namespace {

struct Case {
  std::string_view text;
  int base;
  tl::expected<std::uint64_t, NumberError> want;
};

constexpr auto NaN = NumberError::NotANumber;
constexpr auto BIG = NumberError::TooLarge;

TEST(NumberTest, DigitsAloneAreANumber) {
  const Case cases[] = {
      {"0", 10, 0},
      {"42", 10, 42},
      {"007", 10, 7},
      {"18446744073709551615", 10, UINT64_MAX},
      {"18446744073709551616", 10, tl::unexpected(BIG)},
      {"99999999999999999999x", 10, tl::unexpected(BIG)},  // too large wins over what follows
      {"", 10, tl::unexpected(NaN)},
      {"+1", 10, tl::unexpected(NaN)},
      {"-1", 10, tl::unexpected(NaN)},
      {"-0", 10, tl::unexpected(NaN)},
      {" 1", 10, tl::unexpected(NaN)},
      {"1 ", 10, tl::unexpected(NaN)},
      {"1\n", 10, tl::unexpected(NaN)},
      {"1.0", 10, tl::unexpected(NaN)},
      {"1e3", 10, tl::unexpected(NaN)},
      {"a", 10, tl::unexpected(NaN)},
      {"0100007F", 16, 0x0100007F},
      {"0100007f", 16, 0x0100007F},
      {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX},
      {"10000000000000000", 16, tl::unexpected(BIG)},
      {"0x1F", 16, tl::unexpected(NaN)},
      {"G", 16, tl::unexpected(NaN)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_digits<std::uint64_t>(c.text, c.base), c.want) << '"' << c.text << "\" base " << c.base;
  }
}

// The limit is the asked type's, and a signed type takes no minus sign.
TEST(NumberTest, TheTypeSetsTheRange) {
  EXPECT_EQ(parse_digits<std::uint16_t>("65535"), 65535u);
  EXPECT_EQ(parse_digits<std::uint16_t>("65536"), tl::unexpected(BIG));
  EXPECT_EQ(parse_digits<std::uint32_t>("FFFFFFFF", 16), 0xFFFFFFFFu);
  EXPECT_EQ(parse_digits<std::uint32_t>("100000000", 16), tl::unexpected(BIG));
  EXPECT_EQ(parse_digits<pid_t>("2147483647"), 2147483647);
  EXPECT_EQ(parse_digits<pid_t>("2147483648"), tl::unexpected(BIG));
  EXPECT_EQ(parse_digits<pid_t>("-1"), tl::unexpected(NaN));
  EXPECT_EQ(parse_digits<std::int64_t>("-9223372036854775808"), tl::unexpected(NaN));
}

}  // namespace
}  // namespace kestrune
