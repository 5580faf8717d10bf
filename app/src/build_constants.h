// Endpoints and keys fixed at build time. The shipped executable links the
// product's values; the unit tests and the e2e executable link the loopback
// test values (see cmake/BuildConstants.cmake). Nothing at run time changes
// them.
#pragma once

#include <string_view>

namespace kestrune::build {

// Scheme and host of the bundle server, with no trailing slash.
extern const std::string_view BUNDLE_SERVER;
// The 32-byte Ed25519 key that verifies engine bundles, as 64 lowercase hex digits.
extern const std::string_view BUNDLE_PUBLIC_KEY_HEX;
// The launcher's release manifest; its path ends in "/updater/latest.json".
extern const std::string_view RELEASE_ENDPOINT;
// Base64 of the two-line public-key file that verifies launcher updates.
extern const std::string_view RELEASE_PUBLIC_KEY;
// Where a user can download the launcher by hand.
extern const std::string_view DOWNLOAD_PAGE;

}  // namespace kestrune::build
