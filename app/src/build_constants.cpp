#include "build_constants.h"

#include "build_constants_values.h"

namespace kestrune::build {

const std::string_view BUNDLE_SERVER = KESTRUNE_BUNDLE_SERVER;
const std::string_view BUNDLE_PUBLIC_KEY_HEX = KESTRUNE_BUNDLE_PUBLIC_KEY_HEX;
const std::string_view RELEASE_ENDPOINT = KESTRUNE_RELEASE_ENDPOINT;
const std::string_view RELEASE_PUBLIC_KEY = KESTRUNE_RELEASE_PUBLIC_KEY;
const std::string_view DOWNLOAD_PAGE = KESTRUNE_DOWNLOAD_PAGE;

}  // namespace kestrune::build
