/*
 * Tests `parse_url` against a table. Each result is flattened into a pipe-separated line, or the
 * error text, so one comparison covers every part.
 */
#include "base/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrune::url {
namespace {

// A port missing from the text takes the scheme's default: 80 for http and 443 for https. For
// `file` it is 0.
TEST(ParseUrl, PartsWithTheSchemesDefaultPort) {
  struct Case {
    std::string_view text;
    std::string expected;  // scheme|host|port|path|query|fragment, or the error
  } cases[] = {
      {"http://127.0.0.1:47231/", "http|127.0.0.1|47231|/||"},
      {"https://example.com/a/b?x=1&y#top", "https|example.com|443|/a/b|x=1&y|top"},
      {"http://example.com", "http|example.com|80|/||"},
      {"file:///tmp/x", "file||0|/tmp/x||"},
      {"not an address", "Bad scheme"},
      {"http://example.com:99999/", "Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.text);
    std::string got =
        !url ? url.error()
             : fmt::format("{}|{}|{}|{}|{}|{}", url->scheme, url->host, url->port ? std::to_string(*url->port) : "none",
                           url->path, url->query, url->fragment);
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kestrune::url
