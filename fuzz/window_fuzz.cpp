// "window.json": a geometry, when there is one, is four finite numbers.
#include <cmath>

#include "fuzz_support.h"
#include "windows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto geometry = kestrune::windows::parse_geometry(kestrune::fuzz::text(data, size));
  if (geometry && !(std::isfinite(geometry->width) && std::isfinite(geometry->height) && std::isfinite(geometry->x) &&
                    std::isfinite(geometry->y)))
    kestrune::fuzz::fault("window geometry with a number that is not finite");
  return 0;
}
