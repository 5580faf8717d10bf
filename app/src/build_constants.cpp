/*
 * Defines the build constants and identity values from the macros that build_constants_values.h
 * supplies, so each program gets the single set that its linked variant chose.
 */
#include "build_constants.h"

#include "build_constants_values.h"
#include "identity.h"

namespace kestrune::build {

const Constants CONSTANTS{
    .bundle_server = KESTRUNE_BUNDLE_SERVER,
    .bundle_public_key_hex = KESTRUNE_BUNDLE_PUBLIC_KEY_HEX,
    .release_endpoint = KESTRUNE_RELEASE_ENDPOINT,
    .release_public_key = KESTRUNE_RELEASE_PUBLIC_KEY,
    .download_page = KESTRUNE_DOWNLOAD_PAGE,
};

}  // namespace kestrune::build

namespace kestrune::identity {

const std::string_view APP_IDENTIFIER = KESTRUNE_APP_IDENTIFIER;
const std::string_view EARLIER_APP_IDENTIFIER = KESTRUNE_EARLIER_APP_IDENTIFIER;
const std::uint16_t ENGINE_PORT = KESTRUNE_ENGINE_PORT;

}  // namespace kestrune::identity
