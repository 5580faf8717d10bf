// The build constants the readers may refer to: loopback values, never used
// for a request here.
#include "build_constants.h"

namespace kestrune::build {

const std::string_view BUNDLE_SERVER = "http://127.0.0.1:47240";
const std::string_view BUNDLE_PUBLIC_KEY_HEX = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string_view RELEASE_ENDPOINT = "http://127.0.0.1:47241/updater/latest.json";
const std::string_view RELEASE_PUBLIC_KEY = "";
const std::string_view DOWNLOAD_PAGE = "http://127.0.0.1:47241/download";

}  // namespace kestrune::build
