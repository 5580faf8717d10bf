/*
 * Runs an httplib server, plain or TLS with a fresh self-signed P-256 certificate, on a thread of
 * its own and sends every GET and POST to State::handle. handle records the request, looks up the
 * handler for its path under the mutex and turns the Reply into a response. Bodies go out through
 * content providers that call write_piece once per piece, applying piece delays, a single pause
 * and a cut-off; pattern bodies are sliced from one precomputed block instead of being stored. The
 * destructor sets `stopping` and signals before it stops the server, so any sleep inside a handler
 * returns false and that handler ends early instead of holding up the join.
 */
#include "support/http_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"

namespace kestrune::testing {
namespace {

// The piece size when Reply::piece_size is 0, and also the most a pattern piece may be, since
// pattern_block holds only this many bytes past any period offset.
constexpr std::size_t DEFAULT_PIECE = 64 * 1024;
constexpr std::uint64_t PATTERN_PERIOD = 251;

// A fresh P-256 key and a certificate for 127.0.0.1 signed by itself.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void make_self_signed(SelfSigned& out) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (!out.key || !out.cert) throw std::runtime_error("cannot make a test key");
  X509* cert = out.cert;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, out.key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  // Any failed step here throws after freeing the extension; success frees it too, once it has
  // been added to the certificate.
  if (!san || X509_add_ext(cert, san, -1) != 1 || X509_sign(cert, out.key, EVP_sha256()) == 0) {
    X509_EXTENSION_free(san);
    throw std::runtime_error("cannot sign the test certificate");
  }
  X509_EXTENSION_free(san);
}

// The pattern repeated over one piece plus a period, so any piece of it is
// one slice.
const std::string& pattern_block() {
  // DEFAULT_PIECE + 251 bytes, so a slice that starts at offset % 251 and runs up to DEFAULT_PIECE
  // bytes stays inside: offset 1000 starts at 247 and ends by 65783, within 65787.
  static const std::string block = [] {
    std::string b(DEFAULT_PIECE + PATTERN_PERIOD, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern_byte(i);
    return b;
  }();
  return block;
}

}  // namespace

// Values run 0 to 250 and repeat every 251 bytes.
char pattern_byte(std::uint64_t index) { return static_cast<char>(index % PATTERN_PERIOD); }

std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
  return out;
}

struct HttpServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable Mutex mutex;
  CondVar stop_signal;
  bool stopping GUARDED_BY(mutex) = false;
  std::map<std::string, Handler> handlers GUARDED_BY(mutex);
  std::vector<RecordedRequest> requests GUARDED_BY(mutex);

  // Sleeps for `duration` unless the server stops first; false when it did.
  bool sleep(std::chrono::milliseconds duration) {
    // A zero or negative delay returns at once, without taking the lock.
    if (duration.count() <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    MutexLock lock(mutex);
    while (!stopping) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return true;
      // Wakes on the stop signal, on time-out or spuriously; the loop checks `stopping` and the
      // time left again.
      stop_signal.wait_for(mutex, left);
    }
    return false;
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    // Recorded before any handler is looked up, so requests to unknown paths appear in requests()
    // too; the query is everything after the first "?" of the target.
    RecordedRequest recorded{.method = request.method, .path = request.path, .body = request.body};
    if (auto q = request.target.find('?'); q != std::string::npos) recorded.query = request.target.substr(q + 1);
    for (const auto& [key, value] : request.headers) recorded.headers.emplace(key, value);
    Handler handler;
    {
      MutexLock lock(mutex);
      requests.push_back(recorded);
      // The handler is copied under the lock and run after it is released.
      if (auto it = handlers.find(request.path); it != handlers.end()) handler = it->second;
    }
    Reply reply = handler ? handler(recorded) : Reply{.status = 404, .body = "not found", .content_type = "text/plain"};
    // When the server stops during the head delay the response is left untouched.
    if (!sleep(reply.head_delay)) return;
    response.status = reply.status;
    for (const auto& [key, value] : reply.headers) response.set_header(key, value);
    send_body(std::move(reply), response);
  }

  void send_body(Reply reply, httplib::Response& response) {
    std::uint64_t size = reply.pattern_size.value_or(reply.body.size());
    std::string type = reply.content_type;
    // Both live behind shared pointers because the providers copy write_piece: the pause flag must
    // be seen by every call so it happens once, and the reply body is shared rather than copied.
    auto paused = std::make_shared<bool>(false);
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // Writes the piece that starts at `offset`; false ends the response and
    // closes the connection.
    auto write_piece = [this, shared_reply, paused, size](std::uint64_t offset, httplib::DataSink& sink) {
      const Reply& r = *shared_reply;
      // Once `close_after` bytes are out, returning false makes httplib drop the connection
      // mid-body.
      if (r.close_after && offset >= *r.close_after) return false;
      if (r.pause_after && offset >= *r.pause_after && !*paused) {
        *paused = true;
        if (!sleep(r.pause_for)) return false;
      }
      if (!sleep(r.piece_delay)) return false;
      // The piece is the set size or what is left, whichever is smaller.
      std::uint64_t n = std::min<std::uint64_t>(r.piece_size ? r.piece_size : DEFAULT_PIECE, size - offset);
      // Pieces are cut to end exactly at `pause_after`: with a pause after 100 bytes, the first
      // piece is 100 bytes and the call at offset 100 pauses.
      if (r.pause_after && offset < *r.pause_after) n = std::min(n, *r.pause_after - offset);
      // Here offset is below `close_after`, so with a limit of 10 the first piece is 10 bytes and
      // the next call closes.
      if (r.close_after) n = std::min(n, *r.close_after - offset);
      if (r.pattern_size) {
        // A piece_size above 64 KiB is cut back to DEFAULT_PIECE for patterns, as the block holds
        // no more past its start.
        n = std::min<std::uint64_t>(n, DEFAULT_PIECE);
        // Block byte offset % 251 equals pattern_byte(offset), and the block continues the pattern
        // from there.
        return sink.write(pattern_block().data() + offset % PATTERN_PERIOD, n);
      }
      return sink.write(r.body.data() + offset, n);
    };
    // With chunked framing no length is sent; httplib asks again at the next offset until the
    // whole size is written, then the stream is closed with done().
    if (shared_reply->framing == Framing::Chunked) {
      response.set_chunked_content_provider(type, [write_piece, size](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        return write_piece(offset, sink);
      });
    } else if (size == 0) {
      response.set_content("", type);
    } else {
      // Length framing: httplib announces `size` as the Content-Length and asks for pieces until
      // it is reached.
      response.set_content_provider(size, type,
                                    [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return write_piece(offset, sink);
                                    });
    }
  }
};

HttpServer::HttpServer(ServerOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.tls = options.tls;
  if (options.tls) {
    SelfSigned identity;
    make_self_signed(identity);
    s.server = std::make_unique<httplib::SSLServer>(identity.cert, identity.key);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) throw std::runtime_error("test HTTP server is not valid");
  // State is held on the heap by state_, so this reference stays valid for as long as the server
  // runs.
  auto handler = [&s](const httplib::Request& request, httplib::Response& response) { s.handle(request, response); };
  // Every path reaches handle; the 404 for unknown paths is decided there.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  // Address reuse only: cpp-httplib's default also shares the port
  // (SO_REUSEPORT), which would let two test processes listen on the same
  // fixed port and answer each other's requests.
  s.server->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Port 0 takes the port the system picks; a failed bind to a fixed port leaves s.port at 0,
  // which the next check turns into an exception.
  if (options.port == 0) {
    s.port = s.server->bind_to_any_port("127.0.0.1");
  } else if (s.server->bind_to_port("127.0.0.1", options.port)) {
    s.port = options.port;
  }
  if (s.port <= 0) throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", options.port));
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() does nothing until the loop runs, so a server dropped at once
  // would otherwise listen for ever.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  {
    // Set under the lock before the notify, so a sleeper that has just checked `stopping` cannot
    // miss the change.
    MutexLock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop_signal.notify_all();
  // Stopped after the sleepers are woken, so handlers stuck in a delay let the listener thread
  // finish and the join below return.
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t HttpServer::port() const { return static_cast<std::uint16_t>(state_->port); }

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

void HttpServer::serve(std::string path, Reply reply) {
  // The lambda returns its stored reply by value, so each request gets its own copy.
  serve(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpServer::serve(std::string path, Handler handler) {
  MutexLock lock(state_->mutex);
  // A later serve of the same path replaces the earlier handler for requests that follow.
  state_->handlers[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  MutexLock lock(state_->mutex);
  // A copy, in arrival order, taken under the lock.
  return state_->requests;
}

}  // namespace kestrune::testing
