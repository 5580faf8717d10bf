// url: the parts of an absolute address, read by libcurl's URL parser (the
// one the HTTP client sends requests with), so that whoever judges or splits
// an address reads it as a request would. Its own library: it needs
// libcurl's URL functions, not the HTTP client and its transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::url {

// The parts of an absolute address as libcurl's URL parser reads them, each
// empty when the address has none. The port is the address's own, else its
// scheme's default; none when there is neither.
struct Url {
  std::string scheme, host, path, query, fragment;
  std::optional<std::uint16_t> port;
};

// Fails with the parser's text, or "out of memory".
Result<Url> parse_url(std::string_view text);

}  // namespace kestrune::url
