// The one rule for archive entry names, which both archive readers build on.
#include "base/entry_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {
namespace {

TEST(EntryPathTest, NamesAreNormalisedOrRefused) {
  struct Case {
    std::string_view name;
    std::optional<std::string> path;  // none when refused
  };
  const Case cases[] = {
      {"a/b.js", "a/b.js"},
      {"a/", "a"},
      {"a//./b/.", "a/b"},
      {"./", ""},
      {"", ""},
      {".", ""},
      // The leading "/" goes with its empty part; the caller judges absolute names.
      {"/etc/x", "etc/x"},
      {"//a", "a"},
      // ".." anywhere, even where the name would come back down.
      {"..", std::nullopt},
      {"../evil", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../b", std::nullopt},
      {"/..", std::nullopt},
      {"../evil/", std::nullopt},
      // Only a whole part is "..": dots inside a name are the name's.
      {"...", "..."},
      {"a/..b/c..", "a/..b/c.."},
      {".hidden", ".hidden"},
      // A backslash is part of a name here, never a separator.
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_entry_path(c.name), c.path) << c.name;
}

}  // namespace
}  // namespace kestrune
