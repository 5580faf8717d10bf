#include "base/http.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "base/text.h"

namespace kestrune::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global state must be set up once, before any handle, and its
// own lazy set-up inside curl_easy_init is not thread-safe.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Statuses after which libcurl follows the Location header itself.
bool is_followed_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

constexpr long MAX_REDIRECTS = 10;
// libcurl's socket reads: as large as an archive read, so a large body takes
// a quarter as many system calls as with the default.
constexpr long RECEIVE_BUFFER_BYTES = 256 * 1024;

constexpr std::string_view OUT_OF_MEMORY = "out of memory";

std::string body_too_large(std::size_t limit) { return fmt::format("the body exceeds {} bytes", limit); }

std::string timed_out(std::chrono::milliseconds limit, std::string_view waiting_for) {
  return fmt::format("timed out after {} ms waiting for {}", limit.count(), waiting_for);
}

}  // namespace

// Shared by the libcurl callbacks and the waiting loop; lives on the heap so
// the callbacks' pointer stays valid while Client/Response move.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  bool attached = false;  // easy handle added to the multi handle
  ClientOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Response head.
  bool head_done = false;
  bool location_seen = false;

  // Body: a pending `read` target is filled directly by the write callback;
  // what does not fit waits in `spill`. `sink` collects a whole body.
  std::span<std::byte> target;
  std::size_t target_filled = 0;
  std::string spill;
  std::size_t spill_pos = 0;
  ByteBuffer* sink = nullptr;
  std::size_t sink_limit = 0;  // most bytes `sink` may hold
  // `sink` is reserved for the announced length as the first piece comes.
  bool reserve_sink = false;
  const std::function<void(std::size_t)>* on_piece = nullptr;  // told each piece's size
  bool too_long = false;                                       // the body went past `sink_limit`
  std::uint64_t taken = 0;                                     // body bytes `read` returned
  std::uint64_t sink_after = 0;                                // body bytes `read` returned before `sink`
  bool paused = false;                                         // the write callback paused the transfer

  // End of the transfer, and the first failure, which later calls repeat.
  bool done = false;
  std::optional<std::string> failure;

  // About when libcurl's transfer limit runs out; set as the request is sent.
  std::optional<Clock::time_point> transfer_deadline;

  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (url) curl_url_cleanup(url);
    curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->location_seen = false;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self->location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim (1xx) heads and redirects that libcurl goes on to follow are
      // not the response the caller waits for.
      bool interim = code >= 100 && code <= 199;
      bool followed = is_followed_redirect(code) && self->location_seen;
      if (!interim && !followed) self->head_done = true;
    }
    return size * count;
  }

  // Nothing may be thrown through libcurl: a failed allocation (of the
  // spill or in the piece's report) ends the transfer as its failure.
  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* self = static_cast<Transfer*>(user);
    try {
      return self->take_body(data, size * count);
    } catch (const std::bad_alloc&) {
      if (!self->failure) self->failure = std::string(OUT_OF_MEMORY);
      return 0;
    }
  }

  size_t take_body(char* data, std::size_t length) {
    head_done = true;
    if (sink) {
      // A short count makes libcurl end the transfer; the reason is ours.
      return to_sink(data, length) ? length : 0;
    }
    // With no room left, pause: libcurl keeps the piece and stops reading
    // the socket until `resume`, so nobody reads ahead of the caller. (One
    // perform may read the socket many times.)
    std::size_t room = target.size() - target_filled;
    if (room == 0) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t direct = std::min(room, length);
    std::memcpy(target.data() + target_filled, data, direct);
    target_filled += direct;
    spill.append(data + direct, length - direct);  // at most one piece
    return length;
  }

  // Appends a piece to `sink`; false, with the failure set, when the body
  // (as received or announced) is longer than the sink may hold, or when
  // there is no memory for it.
  bool to_sink(const char* data, std::size_t length) {
    // What the announced length leaves for the sink.
    std::optional<std::uint64_t> announced = announced_length();
    if (announced) *announced -= std::min(*announced, sink_after);
    if (length > sink_limit - sink->size() || (announced && *announced > sink_limit)) {
      too_long = true;
      failure = body_too_large(sink_limit);
      return false;
    }
    // Exactly the announced length, once; without one (or past it, as a
    // body may decode longer) the buffer grows with the body, never past
    // the limit.
    Status room = ok();
    if (reserve_sink && announced) room = sink->reserve(sink->size() + static_cast<std::size_t>(*announced));
    reserve_sink = false;
    if (room) room = sink->append(bytes_of(std::string_view(data, length)), sink_limit);
    if (!room) {
      failure = room.error();
      return false;
    }
    if (on_piece && *on_piece) (*on_piece)(length);
    return true;
  }

  std::optional<std::uint64_t> announced_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
  }

  // Hands a piece held back by a pause to the write callback again.
  Status resume() {
    if (!paused) return ok();
    paused = false;
    // The piece may fail in the write callback, whose reason comes first.
    if (CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK) {
      if (!failure) failure = curl_error(code);
      return fail(*failure);
    }
    return ok();
  }

  std::string curl_error(CURLcode code) const {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
  }

  // Runs the transfer until `reached()` holds or it ends, for at most one
  // request time-out. Fails with the transfer's error or the time-out text.
  template <class Predicate>
  Status wait(Predicate reached, std::string_view waiting_for) {
    return wait_until(Clock::now() + options.request_timeout, reached, waiting_for);
  }

  template <class Predicate>
  Status wait_until(Clock::time_point deadline, Predicate reached, std::string_view waiting_for) {
    if (failure) return fail(*failure);
    const auto limit = options.request_timeout;
    // libcurl ends the transfer by then, with its own text; a wait of ours
    // ending about then must not answer in its place.
    if (transfer_deadline && *transfer_deadline <= deadline) deadline = Clock::time_point::max();
    while (!reached() && !done) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        failure = curl_multi_strerror(code);
        return fail(*failure);
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        done = true;
        if (message->data.result != CURLE_OK && !failure) failure = curl_error(message->data.result);
      }
      // What arrived before a failure is still delivered; the failure
      // answers the next wait.
      if (reached()) return ok();
      if (failure) return fail(*failure);
      if (done) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        failure = timed_out(limit, waiting_for);
        return fail(*failure);
      }
      // Wakes on socket activity or libcurl's own timers, whichever is first.
      int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
      if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); code != CURLM_OK) {
        failure = curl_multi_strerror(code);
        return fail(*failure);
      }
    }
    return ok();
  }

  // Starts collecting the rest of the body in `body`, at most `limit` bytes:
  // what a `read` left over goes in first, through the same checks, then the
  // transfer resumes.
  Status begin_sink(ByteBuffer& body, std::size_t limit, const std::function<void(std::size_t)>* report = nullptr) {
    sink = &body;
    sink_limit = limit;
    sink_after = taken;
    reserve_sink = true;
    on_piece = report;
    if (spill_pos < spill.size()) {
      bool taken_in = to_sink(spill.data() + spill_pos, spill.size() - spill_pos);
      spill.clear();
      spill_pos = 0;
      if (!taken_in) return fail(*failure);
    }
    return resume();
  }

  void end_sink() {
    sink = nullptr;
    sink_after = 0;
    reserve_sink = false;
    on_piece = nullptr;
  }

  // The rest of the body, at most `limit` bytes of it, by `deadline`.
  Result<ByteBuffer> read_rest(std::size_t limit, Clock::time_point deadline) {
    if (failure) return fail(*failure);
    ByteBuffer body;
    Status waited = begin_sink(body, limit);
    if (waited)
      waited = wait_until(
          deadline, [] { return false; }, "the body");
    end_sink();
    TRY(waited);
    return body;
  }

  std::size_t take_spill(std::span<std::byte> buffer) {
    std::size_t n = std::min(buffer.size(), spill.size() - spill_pos);
    if (n == 0) return 0;
    std::memcpy(buffer.data(), spill.data() + spill_pos, n);
    spill_pos += n;
    if (spill_pos == spill.size()) {
      spill.clear();
      spill_pos = 0;
    }
    return n;
  }
};

std::string status_text(long code) {
  // The IANA registry's reason phrases.
  static constexpr std::pair<long, std::string_view> PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = std::ranges::find(PHRASES, code, &std::pair<long, std::string_view>::first);
  return fmt::format("{} {}", code, it != std::end(PHRASES) ? it->second : "<unknown status code>");
}

// ---- Response ---------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const {
  long code = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::uint64_t> Response::content_length() const { return transfer_->announced_length(); }

Result<std::size_t> Response::read(std::span<std::byte> buffer) {
  Transfer& t = *transfer_;
  if (buffer.empty()) return 0;
  if (std::size_t n = t.take_spill(buffer); n > 0) {
    t.taken += n;
    return n;
  }
  t.target = buffer;
  t.target_filled = 0;
  Status waited = t.resume();
  if (waited) waited = t.wait([&] { return t.target_filled > 0; }, "the body");
  std::size_t filled = t.target_filled;
  t.target = {};
  t.target_filled = 0;
  if (!waited) return tl::unexpected(waited.error());
  t.taken += filled;
  return filled;
}

Result<std::string> Response::text() {
  Transfer& t = *transfer_;
  TRY_ASSIGN(ByteBuffer body,
             t.read_rest(std::numeric_limits<std::size_t>::max(), Clock::now() + t.options.request_timeout));
  return std::string(body.text());
}

Result<std::optional<ByteBuffer>> Response::read_capped(std::size_t limit,
                                                        const std::function<void(std::size_t)>& on_piece) {
  Transfer& t = *transfer_;
  if (t.failure) return fail(*t.failure);
  ByteBuffer body;
  Status waited = t.begin_sink(body, limit, &on_piece);
  while (waited && !t.done) {
    std::size_t before = body.size();
    waited = t.wait([&] { return body.size() > before; }, "the body");
  }
  t.end_sink();
  if (t.too_long) return std::nullopt;
  TRY(waited);
  // A failure in the same step as the last piece still fails the body.
  if (t.failure) return fail(*t.failure);
  return body;
}

Result<json::Value> Response::json() {
  Transfer& t = *transfer_;
  // Reading and decoding share one wait; the cap keeps decoding short.
  auto deadline = Clock::now() + t.options.request_timeout;
  if (auto length = content_length(); length && *length > MAX_JSON_BODY_BYTES && !t.failure) {
    t.failure = body_too_large(MAX_JSON_BODY_BYTES);
  }
  TRY_ASSIGN(ByteBuffer body, t.read_rest(MAX_JSON_BODY_BYTES, deadline));
  auto value = json::parse(body.text());
  if (Clock::now() > deadline) {
    t.failure = timed_out(t.options.request_timeout, "the body");
    return fail(*t.failure);
  }
  return value;
}

// ---- Client -----------------------------------------------------------------

Client::Client(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(const ClientOptions& options) {
  if (CURLcode code = global_init(); code != CURLE_OK) return fail(curl_easy_strerror(code));
  auto t = std::make_unique<Transfer>();
  t->options = options;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  t->url = curl_url();
  if (!t->multi || !t->easy || !t->url) return fail("could not create the HTTP client");

  CURL* e = t->easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t->error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy tunnel's own "200 Connection established" head would otherwise
  // look like the response's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.proxy == Proxy::None) set(CURLOPT_NOPROXY, "*");
  if (options.transfer_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.transfer_timeout->count()));
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.accept.empty()) {
    t->headers = curl_slist_append(nullptr, fmt::format("Accept: {}", options.accept).c_str());
    if (!t->headers) return fail("could not create the HTTP client");
    set(CURLOPT_HTTPHEADER, t->headers);
  }
  if (code != CURLE_OK) return fail(t->curl_error(code));
  return Client(std::move(t));
}

namespace {

Result<Response> send(std::unique_ptr<Transfer> t, std::string_view url, const Query& query,
                      Response (*make)(std::unique_ptr<Transfer>)) {
  if (CURLUcode code = curl_url_set(t->url, CURLUPART_URL, std::string(url).c_str(), 0); code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  for (const auto& [key, value] : query) {
    std::string pair = key + "=" + value;
    if (CURLUcode code = curl_url_set(t->url, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
        code != CURLUE_OK) {
      return fail(curl_url_strerror(code));
    }
  }
  if (CURLcode code = curl_easy_setopt(t->easy, CURLOPT_CURLU, t->url); code != CURLE_OK) {
    return fail(t->curl_error(code));
  }
  if (CURLMcode code = curl_multi_add_handle(t->multi, t->easy); code != CURLM_OK) {
    return fail(curl_multi_strerror(code));
  }
  t->attached = true;
  if (t->options.transfer_timeout) t->transfer_deadline = Clock::now() + *t->options.transfer_timeout;
  Transfer& transfer = *t;
  TRY(transfer.wait([&] { return transfer.head_done; }, "the response"));
  return make(std::move(t));
}

}  // namespace

Result<Response> Client::get(std::string_view url, const Query& query) && {
  return send(std::move(transfer_), url, query, [](std::unique_ptr<Transfer> t) { return Response(std::move(t)); });
}

Result<Response> Client::post(std::string_view url, std::string_view body) && {
  Transfer& t = *transfer_;
  CURLcode code = curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (code == CURLE_OK) code = curl_easy_setopt(t.easy, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  if (code != CURLE_OK) return fail(t.curl_error(code));
  return send(std::move(transfer_), url, {}, [](std::unique_ptr<Transfer> t) { return Response(std::move(t)); });
}

}  // namespace kestrune::http
