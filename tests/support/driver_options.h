// The options the exec'd launcher drivers share, read from the front of
// their command line: "--bundle-server URL" points the build's bundle server
// at the test's own, and "--engine-port N" starts the engine on a port the
// test chose, so concurrent tests never share one. Header-only: the drivers
// link the launcher's libraries, not the test support library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api_bridge.h"
#include "base/number.h"
#include "build_constants.h"

namespace kestrune::testing {

struct DriverOptions {
  build::Constants constants = build::CONSTANTS;
  api_bridge::Tuning tuning;
  int next = 1;  // the first argument that is not one of these options
};

// None when an option's value is unusable (a port that is not 1 to 65535).
inline std::optional<DriverOptions> read_driver_options(int argc, char** argv) {
  DriverOptions options;
  for (; argc > options.next + 1; options.next += 2) {
    const std::string_view option = argv[options.next];
    const char* value = argv[options.next + 1];
    if (option == "--bundle-server") {
      options.constants.bundle_server = value;
    } else if (option == "--engine-port") {
      auto port = parse_digits<std::uint16_t>(value);
      if (!port || *port == 0) return std::nullopt;
      options.tuning.port = *port;
    } else {
      break;
    }
  }
  return options;
}

}  // namespace kestrune::testing
