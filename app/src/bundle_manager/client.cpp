// The bundle server client: manifest, update check and archive download.

#include <cstddef>

#include "base/http.h"
#include "base/json.h"
#include "bundle_manager/client.h"
#include "bundle_manager/store.h"

namespace kestrune::bundle_manager {
namespace {

using Clock = std::chrono::steady_clock;

// Fields are read in this order and the first failure is returned, so a record missing both
// "version" and "url" reports `version`; "minAppVersion" and "size" may be absent or null.
Result<OtaManifest> manifest_from(const json::Value& value) {
  TRY(json::expect_object(value, "OtaManifest"));
  OtaManifest manifest;
  TRY_ASSIGN(manifest.version, json::required<std::string>(value, "version"));
  TRY_ASSIGN(manifest.min_app_version, json::optional<std::string>(value, "minAppVersion"));
  TRY_ASSIGN(manifest.url, json::required<std::string>(value, "url"));
  TRY_ASSIGN(manifest.sha256, json::required<std::string>(value, "sha256"));
  TRY_ASSIGN(manifest.signature, json::required<std::string>(value, "signature"));
  TRY_ASSIGN(manifest.size, json::optional<std::uint64_t>(value, "size"));
  return manifest;
}

// A reply with "update": true but no "version" still parses here; update_available treats it as no
// update.
Result<UpdateCheck> update_check_from(const json::Value& value) {
  TRY(json::expect_object(value, "UpdateCheck"));
  UpdateCheck check;
  TRY_ASSIGN(check.update, json::required<bool>(value, "update"));
  TRY_ASSIGN(check.version, json::optional<std::string>(value, "version"));
  return check;
}

// Reading and decoding the body is one wait of the request time-out.
template <class Record>
Result<Record> read_record(http::Response& response, Result<Record> (*from)(const json::Value&)) {
  TRY_ASSIGN(json::Value value, response.json());
  return from(value);
}

http::ClientOptions json_request(const ClientSettings& settings) {
  // JSON requests set only the overall time-out; every other option keeps its default.
  return {.request_timeout = settings.request_timeout};
}

}  // namespace

Result<OtaManifest> read_manifest(std::string_view text) {
  TRY_ASSIGN(json::Value value, json::parse(text));
  return manifest_from(value);
}

Result<UpdateCheck> read_update_check(std::string_view text) {
  TRY_ASSIGN(json::Value value, json::parse(text));
  return update_check_from(value);
}

std::string manifest_url(const ClientSettings& settings) { return settings.server + "/manifest.json"; }

std::string update_check_url(const ClientSettings& settings) { return settings.server + "/update-check"; }

Result<OtaManifest> fetch_manifest(const ClientSettings& settings) {
  TRY_ASSIGN(http::Client client, http::Client::create(json_request(settings)));
  // get consumes the client, so each request creates its own.
  auto response = std::move(client).get(manifest_url(settings));
  if (!response) return fail("manifest fetch failed: {}", response.error());
  // A status other than success fails before the body is read, naming the status.
  if (!response->success()) return fail("manifest HTTP {}", http::status_text(response->status()));
  auto manifest = read_record(*response, manifest_from);
  if (!manifest) return fail("manifest parse failed: {}", manifest.error());
  return manifest;
}

Result<bool> update_available(std::string_view app_version, const ClientSettings& settings) {
  std::optional<Bundle> active = installed_bundle();
  // With no installed bundle there is no version to report, so no request is made and the answer
  // is false.
  if (!active) return false;
  TRY_ASSIGN(http::Client client, http::Client::create(json_request(settings)));
  http::Query query = {
      {"version", active->version},
      {"platform", std::string(UPDATE_CHECK_PLATFORM)},
      {"app", std::string(app_version)},
  };
  auto response = std::move(client).get(update_check_url(settings), query);
  if (!response) return fail("update check failed: {}", response.error());
  if (!response->success()) return fail("update check HTTP {}", http::status_text(response->status()));
  auto check = read_record(*response, update_check_from);
  if (!check) return fail("update check parse failed: {}", check.error());
  // Both the flag and a version are needed; a reply lacking either means no update.
  if (!check->update || !check->version) return false;
  std::optional<Bundle> pending = pending_bundle();
  // An update whose version matches the pending bundle's is not offered again: pending 2.1.0 with
  // an offered 2.1.0 gives false, and with an offered 2.2.0 gives true.
  return !pending || pending->version != *check->version;
}

Result<ByteBuffer> download_bytes(std::string_view url, std::optional<std::uint64_t> expected_size,
                                  const OnProgress& on_progress, const ClientSettings& settings) {
  // Archive downloads use their own overall and connect time-outs, separate from the JSON
  // requests.
  TRY_ASSIGN(http::Client client, http::Client::create({
                                      .request_timeout = settings.download_timeout,
                                      .connect_timeout = settings.download_connect_timeout,
                                  }));
  auto response = std::move(client).get(url);
  if (!response) return fail("bundle download failed: {}", response.error());
  if (!response->success()) return fail("bundle HTTP {}", http::status_text(response->status()));

  std::optional<std::uint64_t> total = response->content_length();
  // The Content-Length header wins; the manifest's size is used only when the header is absent,
  // and total stays empty when both are missing.
  if (!total) total = expected_size;
  auto downloading = [&](std::uint64_t received) {
    on_progress(Progress{.event = Progress::Downloading{.received = received, .total = total}});
  };

  auto clock = Clock::now();
  std::uint64_t received = 0;
  // An opening event with 0 received shows the download has started before any bytes arrive.
  downloading(0);
  // The capped read holds the archive in one buffer that grows in place,
  // never past the cap, so the peak is the archive itself.
  auto archive = response->read_capped(static_cast<std::size_t>(settings.max_bundle_bytes), [&](std::size_t piece) {
    received += piece;
    // Progress is sent at most once per PROGRESS_INTERVAL rather than for every piece; clock moves
    // only when an event is sent.
    if (auto now = Clock::now(); now - clock >= PROGRESS_INTERVAL) {
      downloading(received);
      clock = now;
    }
  });
  // A read error fails as interrupted; an empty optional below means the body went past
  // max_bundle_bytes.
  if (!archive) return fail("bundle download interrupted: {}", archive.error());
  if (!*archive) return fail("bundle exceeds maximum size");
  // A last event with the full size goes out whatever the interval, so the final report always
  // matches the archive.
  downloading((*archive)->size());
  return std::move(**archive);
}

}  // namespace kestrune::bundle_manager
