// Endpoints and keys fixed at build time. The shipped executable links the
// product's values; the tests and the e2e executable link the loopback test
// values (see cmake/BuildConstants.cmake). Only programs name CONSTANTS: they
// hand it to lib and the application context, which pass each value on to
// the module that uses it. Nothing at run time changes them. The same
// variant defines the identity's identifiers and engine port (identity.h),
// which modules read where they are.
#pragma once

#include <string_view>

namespace kestrune::build {

struct Constants {
  // Scheme and host of the bundle server, with no trailing slash.
  std::string_view bundle_server;
  // The 32-byte Ed25519 key that verifies engine bundles, as 64 lowercase hex digits.
  std::string_view bundle_public_key_hex;
  // The launcher's release manifest; its path ends in "/updater/latest.json".
  std::string_view release_endpoint;
  // Base64 of the two-line public-key file that verifies launcher updates.
  std::string_view release_public_key;
  // Where a user can download the launcher by hand.
  std::string_view download_page;
};

// The values of the variant this program links.
extern const Constants CONSTANTS;

}  // namespace kestrune::build
