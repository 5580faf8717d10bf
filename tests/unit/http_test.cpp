/*
 * Tests the HTTP client against a local test server whose replies can vary status, framing
 * (announced length or chunked), piece size, delays, pauses and early closes. The helpers `quick`
 * and `get` build a one-request client that ignores environment proxies, and `read_all` drains a
 * body through repeated `read` calls. The tests check streamed reads mixed with `text()`, the JSON
 * and `read_capped` caps, query encoding, redirects, a time-out for each phase, connection
 * failures, proxies taken from the environment and TLS refusal. Many expected error strings are
 * libcurl's own wording, so they are matched exactly or by regex.
 */
#include "base/http.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/process.h"

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;
using testing::Framing;
using testing::HttpServer;
using ::testing::MatchesRegex;
using testing::Reply;

using Clock = std::chrono::steady_clock;

// Proxy::None keeps `http_proxy` and similar variables from rerouting test requests; the default
// request time-out is 2 s.
ClientOptions quick(std::chrono::milliseconds timeout = 2000ms) {
  return {.request_timeout = timeout, .proxy = Proxy::None};
}

// A failed `Client::create` returns its error through TRY_ASSIGN. The client is moved into the
// request, so each call uses a fresh client.
Result<Response> get(const std::string& url, const ClientOptions& options = quick(), const Query& query = {}) {
  TRY_ASSIGN(Client client, Client::create(options));
  return std::move(client).get(url, query);
}

// Reads the whole body through `read` with a small buffer.
Result<std::string> read_all(Response& response, std::size_t buffer_size = 1000) {
  // For example, 3,000,000 bytes with a 262,144-byte buffer take 11 full reads, one read of
  // 116,416 bytes, and then the read of 0 that ends the loop.
  std::vector<std::byte> buffer(buffer_size);
  std::string body;
  for (;;) {
    // Any read error is returned at once, and the partly read body is dropped.
    TRY_ASSIGN(std::size_t n, response.read(buffer));
    if (n == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

// 418 and unlisted 5xx and 7xx codes all get the `<unknown status code>` text, so only codes with
// a standard phrase are named.
TEST(HttpStatusText, StandardPhraseOrUnknown) {
  struct Case {
    long code;
    std::string_view text;
  } cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {418, "418 <unknown status code>"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {799, "799 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

// `/missing` is not served, so the server's own 404 reply, "not found" with length 9, is checked.
// A chunked reply has no length, and success means a 2xx status.
TEST(HttpClient, StatusLengthAndBody) {
  HttpServer server;
  server.serve("/plain", Reply{.status = 200, .body = "hello"});
  server.serve("/chunked", Reply{.status = 200, .body = "hello", .framing = Framing::Chunked});
  server.serve("/created", Reply{.status = 201, .body = "{}"});
  server.serve("/failed", Reply{.status = 503, .body = "busy"});

  struct Case {
    std::string path;
    long status;
    std::optional<std::uint64_t> length;
    std::string body;
  } cases[] = {
      {"/plain", 200, 5, "hello"}, {"/chunked", 200, std::nullopt, "hello"}, {"/created", 201, 2, "{}"},
      {"/failed", 503, 4, "busy"}, {"/missing", 404, 9, "not found"},
  };
  for (const auto& c : cases) {
    auto response = get(server.url(c.path));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), c.status) << c.path;
    EXPECT_EQ(response->success(), c.status / 100 == 2) << c.path;
    EXPECT_EQ(response->content_length(), c.length) << c.path;
    EXPECT_EQ(response->text(), c.body) << c.path;
  }
}

TEST(HttpClient, StreamedReadsReassembleTheBodyAndEndWithZero) {
  HttpServer server;
  // 7,777-byte chunks do not line up with the 262,144-byte reads, so reassembly across chunk
  // boundaries is exercised.
  std::string body = testing::pattern(3'000'000);
  server.serve("/length", Reply{.body = body});
  server.serve("/chunked", Reply{.body = body, .framing = Framing::Chunked, .piece_size = 7777});
  for (std::string path : {"/length", "/chunked"}) {
    auto response = get(server.url(path));
    ASSERT_TRUE(response) << response.error();
    auto read = read_all(*response, 262144);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == body) << path << ": " << read->size() << " bytes";
    std::vector<std::byte> buffer(16);
    // After the end has been reached once, further reads keep returning 0 rather than an error.
    EXPECT_EQ(response->read(buffer), 0u) << "a read after the end finds the end again";
  }
}

// Reads 1,000 bytes at a time until at least 5,000 are taken, then `text()` must return exactly
// the unread rest, with nothing repeated or lost.
TEST(HttpClient, SmallReadsThenTheRestAsText) {
  HttpServer server;
  std::string body = testing::pattern(3'000'000);
  server.serve("/body", Reply{.body = body});
  auto response = get(server.url("/body"));
  ASSERT_TRUE(response) << response.error();
  std::string start;
  std::vector<std::byte> buffer(1000);
  while (start.size() < 5000) {
    auto n = response->read(buffer);
    ASSERT_TRUE(n && *n > 0);
    start.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  auto rest = response->text();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_TRUE(start + *rest == body) << start.size() << " + " << rest->size();
}

TEST(HttpClient, JsonBodyUsesTheStrictReader) {
  HttpServer server;
  server.serve("/good", Reply{.body = R"({"a": 1, "b": [true]})"});
  server.serve("/deep", Reply{.body = std::string(100'000, '[')});
  auto good = get(server.url("/good"));
  ASSERT_TRUE(good);
  auto value = good->json();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["a"], 1);
  auto deep = get(server.url("/deep"));
  ASSERT_TRUE(deep);
  // 100,000 opening brackets exceed the 256-level limit, so the reader reports the depth instead
  // of parsing.
  EXPECT_EQ(deep->json().error(), "nesting deeper than 256 levels");
}

// A JSON string literal that is exactly `size` bytes of text.
std::string json_text_of_size(std::size_t size) { return '"' + std::string(size - 2, 'x') + '"'; }

// The cap applies both when the length is announced and when it is found only by reading chunks.
// The endless bodies are 2^40 bytes, so reaching the cap is the only way they can end within the
// 10 s time-out.
TEST(HttpClient, JsonBodyIsCappedWhetherAnnouncedOrNot) {
  const std::string too_large = "the body exceeds 1048576 bytes";
  struct Case {
    std::string_view name;
    Reply reply;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"at the cap, announced", Reply{.body = json_text_of_size(MAX_JSON_BODY_BYTES)}, std::nullopt},
      {"at the cap, chunked", Reply{.body = json_text_of_size(MAX_JSON_BODY_BYTES), .framing = Framing::Chunked},
       std::nullopt},
      {"one byte over, announced", Reply{.body = json_text_of_size(MAX_JSON_BODY_BYTES + 1)}, too_large},
      {"one byte over, chunked", Reply{.body = json_text_of_size(MAX_JSON_BODY_BYTES + 1), .framing = Framing::Chunked},
       too_large},
      // An endless body fails at the cap, long before the time-out.
      {"endless, chunked", Reply{.pattern_size = std::uint64_t{1} << 40, .framing = Framing::Chunked}, too_large},
      {"endless, announced", Reply{.pattern_size = std::uint64_t{1} << 40}, too_large},
  };
  HttpServer server;
  for (const auto& c : cases) {
    server.serve("/reply", c.reply);
    auto response = get(server.url("/reply"), quick(10s));
    ASSERT_TRUE(response) << c.name << ": " << response.error();
    auto value = response->json();
    // Both outcomes are folded into an optional error so that success and failure are compared in
    // one expectation.
    EXPECT_EQ(value ? std::optional<std::string>() : value.error(), c.error) << c.name;
    if (!c.error) {
      // A body exactly at the cap decodes to a string two bytes shorter, the two quote marks.
      EXPECT_EQ(value->get_ref<const std::string&>().size(), MAX_JSON_BODY_BYTES - 2) << c.name;
    } else {
      // The failure stays: nothing more of the body is read.
      EXPECT_EQ(response->json().error(), *c.error) << c.name;
    }
  }
}

// `read_capped` returns an error when the transfer fails, an empty value when the body exceeds the
// limit, and otherwise a buffer with `text()` and `capacity()`; the callback gets each piece's
// size.
TEST(HttpClient, CappedBodyWithEachPieceReported) {
  const std::string body = testing::pattern(10'000);
  struct Case {
    std::string_view name;
    Reply reply;
    std::size_t limit;
    std::size_t first_read;  // bytes taken through `read` before
    std::string expected;    // "body", "none" or the error
  };
  const Case cases[] = {
      {"at the cap, announced", Reply{.body = body, .piece_size = 1000}, 10'000, 0, "body"},
      {"at the cap, chunked", Reply{.body = body, .framing = Framing::Chunked, .piece_size = 1000}, 10'000, 0, "body"},
      {"after a read", Reply{.body = body, .piece_size = 1000}, 10'000, 10, "body"},
      {"one byte over, announced", Reply{.body = body}, 9'999, 0, "none"},
      {"one byte over, chunked", Reply{.body = body, .framing = Framing::Chunked, .piece_size = 1000}, 9'999, 0,
       "none"},
      {"closed mid-body, announced", Reply{.body = body, .close_after = 4000}, 10'000, 0,
       "transfer closed with 6000 bytes remaining to read"},
      {"closed mid-body, chunked", Reply{.body = body, .framing = Framing::Chunked, .close_after = 4000}, 10'000, 0,
       "transfer closed with outstanding read data remaining"},
  };
  HttpServer server;
  for (const Case& c : cases) {
    server.serve("/reply", c.reply);
    auto response = get(server.url("/reply"));
    ASSERT_TRUE(response) << c.name << ": " << response.error();
    std::string first(c.first_read, '\0');
    if (c.first_read > 0) {
      auto read = response->read(std::as_writable_bytes(std::span(first)));
      ASSERT_EQ(read.value_or(0), c.first_read) << c.name;
    }
    std::size_t reported = 0;
    // Bytes already taken by `read` count against the cap, so the limit left is the rest: 10,000 −
    // 10 = 9,990 in the "after a read" case.
    auto rest = response->read_capped(c.limit - c.first_read, [&](std::size_t piece) { reported += piece; });
    // Each outcome maps to one label so a single comparison covers all cases; "other bytes"
    // catches a complete but wrong body.
    std::string got = !rest                                          ? rest.error()
                      : !*rest                                       ? "none"
                      : first + std::string((*rest)->text()) == body ? "body"
                                                                     : "other bytes";
    EXPECT_EQ(got, c.expected) << c.name;
    if (got == "body") {
      // The reported pieces must add up to exactly the bytes after the first read.
      EXPECT_EQ(reported, body.size() - c.first_read) << c.name;
      // Exactly the announced rest; without a length, grown but never past the cap.
      if (c.reply.framing == Framing::Chunked) EXPECT_LE((*rest)->capacity(), c.limit) << c.name;
      else EXPECT_EQ((*rest)->capacity(), body.size() - c.first_read) << c.name;
    } else if (got == "none") {
      // Past the cap nothing more is read.
      EXPECT_EQ(response->text().error(), fmt::format("the body exceeds {} bytes", c.limit)) << c.name;
    }
  }
}

// The space becomes `+`; `&`, `=`, `/` and the two UTF-8 bytes of é are percent-encoded in
// lowercase hex, and the parameters keep their given order.
TEST(HttpClient, QueryIsFormEncodedInOrder) {
  HttpServer server;
  server.serve("/update-check", Reply{.body = "{}"});
  auto response = get(server.url("/update-check"), quick(),
                      {{"version", "1.0 beta&x=y/\xc3\xa9"}, {"platform", "linux"}, {"app", "1.0.2"}});
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].query, "version=1.0+beta%26x%3dy%2f%c3%a9&platform=linux&app=1.0.2");
}

TEST(HttpClient, PostSendsTheBody) {
  HttpServer server;
  server.serve("/api/shutdown", Reply{.status = 200});
  // An empty body and a form body are both sent as given, each with a fresh client.
  for (std::string body : {"", "a=1"}) {
    auto client = Client::create(quick());
    ASSERT_TRUE(client);
    auto response = std::move(*client).post(server.url("/api/shutdown"), body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(server.requests().back().method, "POST");
    EXPECT_EQ(server.requests().back().body, body);
  }
}

// A 302 with a Location header is followed to its target; without one, the 302 itself is returned
// as the final response.
TEST(HttpClient, FollowsRedirectsButNotAStatusWithoutLocation) {
  HttpServer server;
  server.serve("/old", Reply{.status = 302, .body = "moved", .headers = {{"Location", "/new"}}});
  server.serve("/new", Reply{.body = "here"});
  server.serve("/nowhere", Reply{.status = 302, .body = "moved"});
  auto followed = get(server.url("/old"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->text(), "here");
  auto final = get(server.url("/nowhere"));
  ASSERT_TRUE(final) << final.error();
  EXPECT_EQ(final->status(), 302);
}

TEST(HttpClient, HeadWaitIsBoundedByTheRequestTimeout) {
  HttpServer server;
  server.serve("/slow", Reply{.body = "late", .head_delay = 3000ms});
  auto start = Clock::now();
  // The server holds the head for 3 s, so only the client's 200 ms limit can end this, and the
  // elapsed check shows the client did not wait for the server.
  auto response = get(server.url("/slow"), quick(200ms));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "timed out after 200 ms waiting for the response");
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(HttpClient, EachBodyReadIsItsOwnWait) {
  HttpServer server;
  // Ten pieces 100 ms apart: a whole second of body, each wait well within 400 ms.
  server.serve("/trickle", Reply{.body = std::string(1000, 'x'), .piece_size = 100, .piece_delay = 100ms});
  auto response = get(server.url("/trickle"), quick(400ms));
  ASSERT_TRUE(response) << response.error();
  // Each `read` gets its own 400 ms, and the 100 ms gaps stay inside it.
  auto body = read_all(*response);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 1000u);

  // Reading the whole text is one wait, which the trickle outlasts.
  auto whole = get(server.url("/trickle"), quick(400ms));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->text().error(), "timed out after 400 ms waiting for the body");
}

// libcurl's own limit over the whole transfer answers with libcurl's text,
// also where a wait of the request time-out would end at the same moment.
TEST(HttpClient, TransferTimeoutIsLibcurlsOwnOverTheWholeTransfer) {
  HttpServer server;
  // `/slow` sends its head after 300 ms and its body 300 ms later, about 600 ms in all, while
  // `/silent` withholds its head for 3 s.
  server.serve("/slow", Reply{.body = "late", .head_delay = 300ms, .piece_delay = 300ms});
  server.serve("/silent", Reply{.body = "late", .head_delay = 3000ms});
  auto options = [](std::chrono::milliseconds limit) {
    return ClientOptions{.request_timeout = limit, .transfer_timeout = limit, .proxy = Proxy::None};
  };

  // With 450 ms the head arrives but the body does not, so the failure comes from reading and
  // reports 0 of the announced 4 bytes.
  auto response = get(server.url("/slow"), options(450ms));
  ASSERT_TRUE(response) << response.error();
  EXPECT_THAT(read_all(*response).error(),
              MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 out of 4 bytes received"));

  // With 200 ms even the head never arrives, so `get` itself fails with libcurl's text, which has
  // no byte total.
  EXPECT_THAT(get(server.url("/silent"), options(200ms)).error(),
              MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 bytes received"));

  // 1,500 ms covers the roughly 600 ms transfer, so the same reply is read in full.
  auto within = get(server.url("/slow"), options(1500ms));
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(read_all(*within), "late");
}

TEST(HttpClient, AcceptAndUserAgentOnlyWhenAsked) {
  HttpServer server;
  server.serve("/x", Reply{.body = "x"});
  ClientOptions named = quick();
  named.accept = "application/json";
  named.user_agent = "Kestrune/1.0.2 self-update";
  ASSERT_TRUE(get(server.url("/x")));
  ASSERT_TRUE(get(server.url("/x"), named));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto header = [](const testing::RecordedRequest& request, const std::string& name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header(requests[0], "Accept"), "*/*");
  EXPECT_EQ(header(requests[0], "User-Agent"), "(none)");
  EXPECT_EQ(header(requests[1], "Accept"), "application/json");
  EXPECT_EQ(header(requests[1], "User-Agent"), "Kestrune/1.0.2 self-update");
  EXPECT_EQ(requests[1].headers.count("Accept"), 1u);
}

TEST(HttpClient, StalledBodyFailsTheReadAndEveryLaterOne) {
  HttpServer server;
  // The pause of 5 s after 50,000 bytes far outlasts the 300 ms per-read wait.
  server.serve("/stall", Reply{.body = std::string(100'000, 'x'), .pause_after = 50'000, .pause_for = 5000ms});
  auto response = get(server.url("/stall"), quick(300ms));
  ASSERT_TRUE(response) << response.error();
  auto start = Clock::now();
  auto body = read_all(*response, 4096);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "timed out after 300 ms waiting for the body");
  EXPECT_LT(Clock::now() - start, 2000ms);
  std::vector<std::byte> buffer(10);
  // After a body time-out, a later read returns the same error and does not resume the transfer.
  EXPECT_EQ(response->read(buffer).error(), "timed out after 300 ms waiting for the body");
}

TEST(HttpClient, ConnectionClosedMidBody) {
  HttpServer server;
  server.serve("/length", Reply{.body = std::string(10'000, 'x'), .close_after = 4000});
  server.serve("/chunked", Reply{.body = std::string(10'000, 'x'), .framing = Framing::Chunked, .close_after = 4000});
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/length", "transfer closed with 6000 bytes remaining to read"},
      {"/chunked", "transfer closed with outstanding read data remaining"},
  };
  // The two framings give different libcurl texts: with a length it counts the missing 10,000 −
  // 4,000 = 6,000 bytes, while chunked framing has no total to count.
  for (const auto& c : cases) {
    auto response = get(server.url(c.path));
    ASSERT_TRUE(response) << response.error();
    auto body = read_all(*response);
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error(), c.error);
  }
}

// The port never completes a connection, so only the 300 ms connect time-out can end this well
// before the 30 s request time-out; the 3 s bound checks that.
TEST(HttpClient, ConnectTimeoutBoundsOnlyConnecting) {
  testing::UnansweredPort port;
  auto start = Clock::now();
  auto response = get(fmt::format("http://127.0.0.1:{}/", port.port()),
                      {.request_timeout = 30s, .connect_timeout = 300ms, .proxy = Proxy::None});
  ASSERT_FALSE(response);
  // curl words the time-out by the phase it ended in; either way it is
  // curl's own text and the connect time-out's value.
  EXPECT_THAT(response.error(),
              MatchesRegex(fmt::format("(Failed to connect to 127.0.0.1 port {} after [0-9]+ ms: Timeout was reached|"
                                       "Connection timeout after [0-9]+ ms)",
                                       port.port())));
  EXPECT_LT(Clock::now() - start, 3s);

  // Without a connect time-out of its own, the request time-out covers it.
  auto covered = get(fmt::format("http://127.0.0.1:{}/", port.port()), quick(300ms));
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error(), "timed out after 300 ms waiting for the response");
}

TEST(HttpClient, RefusedConnectionAndBadAddress) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, so its port is closed and the connection
    // is refused.
    HttpServer gone;
    port = gone.port();
  }
  auto refused = get(fmt::format("http://127.0.0.1:{}/", port));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(),
              MatchesRegex(fmt::format(
                  "Failed to connect to 127.0.0.1 port {} after [0-9]+ ms: Couldn't connect to server", port)));
  // A string with no scheme and an ftp URL both fail before any connection, with libcurl's texts.
  EXPECT_EQ(get("not an address").error(), "Bad scheme");
  EXPECT_EQ(get("ftp://127.0.0.1/x").error(), "Protocol \"ftp\" not supported or disabled in libcurl");
}

TEST(HttpClient, ProxyFromTheEnvironmentUnlessNone) {
  HttpServer server;
  server.serve("/api/health", Reply{.body = "{}"});
  int dead_port = 0;
  {
    HttpServer gone;
    dead_port = gone.port();
  }
  // The environment proxy points at a closed port, so any request that uses it fails to connect.
  std::string proxy = fmt::format("http://127.0.0.1:{}", dead_port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Both no_proxy variables are unset so the loopback address is not exempt. `quick()` sets
  // Proxy::None and goes direct, while options that leave the proxy unset take `http_proxy` and
  // fail.
  auto direct = get(server.url("/api/health"), quick());
  auto proxied = get(server.url("/api/health"), {.request_timeout = 2000ms});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status(), 200);
  ASSERT_FALSE(proxied);
  EXPECT_THAT(proxied.error(), MatchesRegex(fmt::format("Failed to connect to 127.0.0.1 port {} .*", dead_port)));
}

TEST(HttpClient, SelfSignedTlsIsRefused) {
  HttpServer server({.tls = true});
  server.serve("/manifest.json", Reply{.body = "{}"});
  auto response = get(server.url("/manifest.json"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "SSL certificate problem: self-signed certificate");
  // The handshake fails before any request is made, so the server records nothing.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kestrune::http
