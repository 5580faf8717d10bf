// UTF-8 checks and the trims, one per meaning of "blank".
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {
namespace {

using namespace std::string_view_literals;

// The first sequence of each text is decoded (with the bytes it takes) or
// refused; the whole text is valid or not.
TEST(TextTest, Utf8SequencesAreDecodedOrRefused) {
  struct Case {
    std::string_view text;
    std::optional<char32_t> first;  // none when refused
    std::size_t length;             // bytes of the first sequence; 0 when refused
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\0x"sv, U'\0', 1, true},
      {"\xc2\xa0", 0xA0, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"a\xff", U'a', 1, false},
      {"\xc0\x80", std::nullopt, 0, false},          // overlong NUL
      {"\xc1\xbf", std::nullopt, 0, false},          // overlong ASCII
      {"\xe0\x80\x80", std::nullopt, 0, false},      // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", std::nullopt, 0, false},  // overlong, four bytes
      {"\xed\xa0\x80", std::nullopt, 0, false},      // surrogate U+D800
      {"\xed\xbf\xbf", std::nullopt, 0, false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", std::nullopt, 0, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", std::nullopt, 0, false},
      {"\xf8\x88\x80\x80\x80", std::nullopt, 0, false},
      {"\x80", std::nullopt, 0, false},          // stray continuation byte
      {"\xe2\x82", std::nullopt, 0, false},      // cut off
      {"\xe2\x28\xa1", std::nullopt, 0, false},  // a continuation byte missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(c.text, i), c.first);
    EXPECT_EQ(i, c.length);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
  EXPECT_TRUE(valid_utf8(""));
}

TEST(TextTest, EachTrimRemovesItsOwnBlanksFromBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view ascii;    // trim_ascii_space
    std::string_view unicode;  // trim_unicode_white_space
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" \t2.0.1\r\n\n", "2.0.1", "2.0.1"},
      {"a b", "a b", "a b"},
      {" a \n b ", "a \n b", "a \n b"},
      {"\0a\0"sv, "\0a\0"sv, "\0a\0"sv},                                                        // NUL is not blank
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "x"},                                  // U+00A0, U+3000
      {"\xc2\x85x\xe2\x80\xa8", "\xc2\x85x\xe2\x80\xa8", "x"},                                  // U+0085, U+2028
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not
      {" \xff ", "\xff", "\xff"},                        // an invalid byte is kept
      {"\xe2\x80\x80\xc2", "\xe2\x80\x80\xc2", "\xc2"},  // so is a cut-off sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.unicode);
  }
}

}  // namespace
}  // namespace kestrune
