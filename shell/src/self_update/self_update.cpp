// The self-update facility: the http module for the two requests; the
// release manifest, the signature and the install are modules of their own.
#include "shell/self_update.h"

#include <fmt/format.h>

#include <compare>
#include <span>
#include <utility>

#include "base/http.h"
#include "base/log.h"
#include "shell/archive_install.h"
#include "shell/context.h"
#include "shell/release_manifest.h"
#include "shell/signature.h"
#include "shell/updater.h"

namespace shell {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace fs = std::filesystem;
namespace http = kestrune::http;

namespace {

constexpr std::string_view TARGET = "shell::self_update";

// One response as get hands it back: status code, whether it counts as success, and the whole
// capped body.
struct Reply {
  long status = 0;
  bool success = false;  // a status in 200-299
  kestrune::ByteBuffer body{};
};

// One GET with the updater's limit over the whole exchange; any status is a
// reply. Fails with `too_large` when the body (or its announced length) is
// longer than `limit`, else with the HTTP client's text. The body is held in
// one buffer that grows in place, never past `limit`: reserved for exactly
// the announced length, else grown as the body arrives.
Result<Reply> get(const Updater& updater, const std::string& url, std::string_view accept, std::uint64_t limit,
                  std::string_view too_large, const DownloadProgress* progress) {
  // A fresh client per request; the updater's timeout bounds both the request and the whole
  // transfer.
  TRY_ASSIGN(http::Client client, http::Client::create({
                                      .request_timeout = updater.timeout,
                                      .transfer_timeout = updater.timeout,
                                      .accept = std::string(accept),
                                      .user_agent = updater.user_agent,
                                  }));
  TRY_ASSIGN(http::Response response, std::move(client).get(url));
  // May be absent, in which case progress gets no total.
  const std::optional<std::uint64_t> total = response.content_length();
  std::function<void(std::size_t)> on_piece;
  // The callback captures `total` by reference; it is used only inside read_capped, before get
  // returns.
  if (progress && *progress) on_piece = [&](std::size_t piece) { (*progress)(piece, total); };
  TRY_ASSIGN(std::optional<kestrune::ByteBuffer> body, response.read_capped(static_cast<std::size_t>(limit), on_piece));
  // An empty result from read_capped means the cap was passed; the caller's text becomes the
  // failure.
  if (!body) return fail("{}", too_large);
  return Reply{.status = response.status(), .success = response.success(), .body = std::move(*body)};
}

Result<std::optional<Update>> check_endpoint(const Updater& updater, const std::string& endpoint) {
  TRY_ASSIGN(Reply reply, get(updater, endpoint, "application/json", updater.max_manifest_bytes,
                              "release manifest exceeds maximum size", nullptr));
  // Checked before success: 204 is within 200-299 and means the endpoint has no update to offer.
  if (reply.status == 204) return std::nullopt;
  if (!reply.success) return fail("Could not fetch a valid release JSON from the remote");
  return read_release_manifest(updater, reply.body.text());
}

}  // namespace

// Only a strictly newer release yields an Update; equal or older gives none. The platform entry is
// looked up after the version test, so an old manifest lacking this platform's entry is not an
// error.
Result<std::optional<Update>> read_release_manifest(const Updater& updater, std::string_view body) {
  TRY_ASSIGN(Release release, read_release(body));
  // A current version that does not parse fails the whole check.
  TRY_ASSIGN(SemanticVersion current, parse_semantic_version(updater.current_version));
  if (compare(release.parsed, current) != std::strong_ordering::greater) return std::nullopt;
  TRY_ASSIGN(ReleaseEntry entry, entry_for_this_platform(release));
  return Update{
      .updater = updater,
      .version = std::move(release.version),
      .current_version = updater.current_version,
      .notes = std::move(release.notes),
      .pub_date = std::move(release.pub_date),
      .download_url = std::move(entry.url),
      .signature = std::move(entry.signature),
  };
}

// The public key is parsed here, so a malformed key fails at setup instead of after a download.
// For product "Foo" at 1.2.0 the user agent is "Foo/1.2.0 self-update".
Result<Updater> make_updater(const App& app, std::chrono::milliseconds timeout) {
  TRY_ASSIGN(UpdaterConfig config, updater_config(app));
  if (config.endpoints.empty()) return fail("no update endpoint is configured");
  TRY(check_public_key(config.pubkey));
  TRY_ASSIGN(fs::path install_dir, app.resource_dir());
  const Identity& identity = app.context().config.identity;
  std::string version = to_string(app.package_info().version);
  return Updater{
      .endpoints = std::move(config.endpoints),
      .pubkey = std::move(config.pubkey),
      .current_version = version,
      .timeout = timeout,
      .install_dir = std::move(install_dir),
      .executable_name = identity.main_binary_name,
      .user_agent = fmt::format("{}/{} self-update", identity.product_name, version),
  };
}

// Endpoints are tried in order; the first that answers, even with "no update", ends the loop, and
// only when all fail is the last endpoint's error returned.
Result<std::optional<Update>> check(const Updater& updater) {
  // Reported only when the list is empty.
  std::string last_error = "no update endpoint is configured";
  for (const std::string& endpoint : updater.endpoints) {
    auto update = check_endpoint(updater, endpoint);
    if (update) return update;
    last_error = std::move(update).error();
  }
  return fail(std::move(last_error));
}

// Order: download, `finished`, signature check, install; nothing is written to disk until the
// bytes verify.
Status download_and_install(const Update& update, const DownloadProgress& progress, const DownloadFinished& finished) {
  // Only a warning: a plain http url still downloads, and the signature check is what guards the
  // bytes.
  if (!update.download_url.starts_with("https://"))
    kestrune::log::warn(TARGET, "downloading the update over an unencrypted connection: {}", update.download_url);
  TRY_ASSIGN(Reply reply, get(update.updater, update.download_url, "application/octet-stream",
                              update.updater.max_archive_bytes, "update archive exceeds maximum size", &progress));
  if (!reply.success) return fail("Download request failed with status: {}", http::status_text(reply.status));
  // Fires before verification, so it can run for an archive later rejected.
  if (finished) finished();
  std::span<const std::uint8_t> bytes = reply.body.bytes();
  // Checked against the exact bytes that install_archive then unpacks.
  TRY(verify_signature(bytes, update.signature, update.updater.pubkey, update.version));
  TRY(install_archive(bytes, update.updater.install_dir, update.updater.executable_name));
  kestrune::log::info(TARGET, "installed version {} in {}", update.version, update.updater.install_dir.string());
  return kestrune::ok();
}

}  // namespace shell
