// A loopback HTTP(S) server inside the test process, answering scripted
// replies: any status, bodies with or without a Content-Length, heads and
// bodies that arrive late or stall, connections that close mid-body, large
// generated bodies, and HTTPS with a self-signed certificate that no client
// should trust. Every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

enum class Framing {
  Length,   // Content-Length announced
  Chunked,  // chunked transfer encoding, no length
};

struct Reply {
  int status = 200;
  std::string body = {};
  // When set, the body is this many bytes of `pattern_byte(i)` instead of
  // `body`, produced on the fly (for bodies too large to hold twice).
  std::optional<std::uint64_t> pattern_size = std::nullopt;
  std::string content_type = "application/octet-stream";
  // Further response headers, such as Location.
  std::vector<std::pair<std::string, std::string>> headers = {};
  Framing framing = Framing::Length;
  // Before the head is sent.
  std::chrono::milliseconds head_delay{0};
  // The body goes out in pieces of this size (0: 64 KiB), each after
  // `piece_delay`.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
  // After this many body bytes the server waits `pause_for` before the
  // rest (a stall; the server's shutdown cuts it short).
  std::optional<std::uint64_t> pause_after = std::nullopt;
  std::chrono::milliseconds pause_for{0};
  // After this many body bytes the server closes the connection.
  std::optional<std::uint64_t> close_after = std::nullopt;
};

// Byte `index` of a generated body: a pattern whose period (251) is prime to
// every power of two, so shifted or dropped blocks show.
char pattern_byte(std::uint64_t index);
std::string pattern(std::uint64_t size);

struct RecordedRequest {
  std::string method = {};
  std::string path = {};
  std::string query = {};  // the raw query, as sent, without "?"
  std::string body = {};
  std::multimap<std::string, std::string> headers = {};
};

struct ServerOptions {
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  bool tls = false;        // HTTPS with a fresh self-signed certificate
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1; throws std::runtime_error when it cannot, as when
  // a fixed port is taken (the port is never shared with its holder).
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;

  // GET and POST of `path` (without query) get `reply`, or what `handler`
  // makes of the request. Unknown paths get 404 with the body "not found".
  void serve(std::string path, Reply reply);
  void serve(std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::testing
