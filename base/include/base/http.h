// http: the launcher's blocking HTTP(S) client, one libcurl easy handle per
// request, made and used on the caller's thread.
//
// Time-outs are per wait, never for the whole transfer: the request time-out
// bounds the wait for the response head (connecting, sending the request and
// receiving the headers together), then separately each wait on the body —
// one `read` of a streamed body, or the whole of `text` / `json`. The
// connect time-out, when given, bounds only the setting-up of the
// connection; without one the request time-out covers it. A download may
// therefore run for hours as long as no single wait stalls. The transfer
// time-out, when given, is libcurl's own limit on the whole transfer, from
// connecting to the end of the body; a wait it ends fails with libcurl's
// text ("Operation timed out after {} milliseconds with {} out of {} bytes
// received" and the like).
//
// TLS peers are always verified (certificate chain and host name) against
// the system's roots. Redirects are followed (at most 10, HTTP and HTTPS
// only). Proxies follow libcurl's defaults (the *_proxy environment
// variables) unless `Proxy::None` is asked for, which loopback requests use.
//
// Failure texts are libcurl's own (its error buffer, else its code's
// message), except the time-outs: "timed out after {} ms waiting for the
// response" and "timed out after {} ms waiting for the body", and a JSON
// reply longer than MAX_JSON_BODY_BYTES: "the body exceeds 1048576 bytes",
// and a body that finds no memory to be held in: "out of memory".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "base/json.h"
#include "base/result.h"

namespace kestrune::http {

enum class Proxy {
  System,  // libcurl's default proxy handling (environment variables)
  None,    // never a proxy; for loopback requests
};

struct ClientOptions {
  std::chrono::milliseconds request_timeout;
  // Bounds only connecting; none means the request time-out covers it.
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  // libcurl's limit on the whole transfer; a wait that would outlast it is
  // left for libcurl to end, with its own text.
  std::optional<std::chrono::milliseconds> transfer_timeout = std::nullopt;
  Proxy proxy = Proxy::System;
  // The Accept header's value; empty sends libcurl's "*/*".
  std::string accept = {};
  // The User-Agent header's value; empty sends none.
  std::string user_agent = {};
};

// Query keys and values, in order, form-encoded (libcurl's encoder: a blank
// becomes "+") and appended to the address. Keys must not contain "=".
using Query = std::vector<std::pair<std::string, std::string>>;

// "404 Not Found": the code, a blank and its standard reason phrase, or
// "<unknown status code>" in place of the phrase for a code without one.
std::string status_text(long code);

// Longest JSON reply `Response::json` reads; far above any real reply.
inline constexpr std::size_t MAX_JSON_BODY_BYTES = 1024 * 1024;

struct Transfer;  // libcurl handles and the state their callbacks share

// The reply of a request whose head has arrived. Move-only; dropping it
// closes the connection without reading the rest of the body.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // The length the reply announces (Content-Length), when it announces one.
  std::optional<std::uint64_t> content_length() const;

  // Reads up to `buffer.size()` bytes of the body; one wait. Returns 0 once
  // the body is complete. A failed read fails every later one the same way.
  Result<std::size_t> read(std::span<std::byte> buffer);
  // The rest of the body; one wait.
  Result<std::string> text();
  // The rest of the body, at most `limit` bytes, in one buffer that grows in
  // place: reserved for exactly the announced length when there is one
  // within `limit`, else grown as the body arrives, never past `limit`.
  // `on_piece` sees the size of each piece as it arrives. Each wait for the
  // next piece is one wait. None when the body is longer than `limit`,
  // announced or received: the transfer ends there, and later reads fail
  // with "the body exceeds {} bytes". Fails with "out of memory" when the
  // buffer cannot grow.
  Result<std::optional<ByteBuffer>> read_capped(std::size_t limit,
                                                const std::function<void(std::size_t)>& on_piece = {});
  // The rest of the body, at most MAX_JSON_BODY_BYTES, parsed with the
  // strict JSON reader; reading and parsing are one wait together. A longer
  // body (announced or received) fails without being read further.
  Result<json::Value> json();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// A client for exactly one request: `create` it, then call `get` or `post`
// once on the rvalue (`std::move(client).get(...)`).
class Client {
 public:
  // Fails with libcurl's text when the handle cannot be made or set up.
  static Result<Client> create(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and waits for the response head (one wait). Fails on
  // an address that does not parse, a failed connection or TLS handshake,
  // or a time-out. Any status is a response; the caller judges it.
  Result<Response> get(std::string_view url, const Query& query = {}) &&;
  // POST with `body` as application/x-www-form-urlencoded (may be empty).
  Result<Response> post(std::string_view url, std::string_view body = {}) &&;

 private:
  explicit Client(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace kestrune::http
