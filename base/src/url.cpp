/*
 * Splits an address into parts with libcurl's URL API. parse_url hands the whole text to
 * curl_url_set, then reads each part through url_part, which gives an empty string for a part that
 * is absent. The port is read with CURLU_DEFAULT_PORT, so an address without one gets its scheme's
 * default, and it is kept only when parse_digits accepts it.
 */
#include "base/url.h"

#include <memory>

#include <curl/curl.h>

#include "base/number.h"

namespace kestrune::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// One part of a parsed address; empty when it has none.
std::string url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A missing part and a failed lookup both read as empty; libcurl's copy is freed after it is
  // copied.
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail("out of memory");
  // The view is copied into a std::string because curl_url_set needs a NUL-terminated string.
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), 0); code != CURLUE_OK)
    return fail(curl_url_strerror(code));
  Url url{
      .scheme = url_part(handle.get(), CURLUPART_SCHEME),
      .host = url_part(handle.get(), CURLUPART_HOST),
      .path = url_part(handle.get(), CURLUPART_PATH),
      .query = url_part(handle.get(), CURLUPART_QUERY),
      .fragment = url_part(handle.get(), CURLUPART_FRAGMENT),
      .port = std::nullopt,
  };
  std::string port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (auto value = parse_digits<std::uint16_t>(port)) url.port = *value;
  return url;
}

}  // namespace kestrune::url
