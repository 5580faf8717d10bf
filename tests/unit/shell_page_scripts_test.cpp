// The native side of the page bridge: reading the relay's messages, the
// replies, and the script that delivers an event. (The scripts themselves
// run in tests/e2e.)
#include "shell/page_scripts.h"

#include <gtest/gtest.h>

namespace shell {
namespace {
namespace json = kestrune::json;

TEST(BridgeRequest, ReadsTheRelaysMessage) {
  auto request =
      parse_bridge_request(R"({"id":7,"cmd":"test_echo","args":{"x":[1,2]},"url":"app://localhost/index.html"})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->id, 7u);
  EXPECT_EQ(request->command, "test_echo");
  EXPECT_EQ(json::to_compact(request->args), R"({"x":[1,2]})");
  EXPECT_EQ(request->url, "app://localhost/index.html");
  // A call without arguments carries null.
  EXPECT_TRUE(parse_bridge_request(R"({"id":1,"cmd":"c","args":null,"url":"u"})")->args.is_null());
}

TEST(BridgeRequest, RejectsMalformedMessages) {
  struct Case {
    std::string message;
    std::string_view error;
  };
  const Case cases[] = {
      {"[1]", "malformed bridge message: not an object"},
      {R"({"cmd":"c","url":"u"})", "malformed bridge message: `id` must be an unsigned integer"},
      {R"({"id":-1,"cmd":"c","url":"u"})", "malformed bridge message: `id` must be an unsigned integer"},
      {R"({"id":1,"cmd":5,"url":"u"})", "malformed bridge message: `cmd` must be a string"},
      {R"({"id":1,"cmd":"c"})", "malformed bridge message: `url` must be a string"},
      // The JSON reader's own texts follow the prefix.
      {R"({"id":1,"id":2,"cmd":"c","url":"u"})", "malformed bridge message: duplicate field `id`"},
      {R"({"id":1,"cmd":"c","url":"u","args":{},"args":{}})", "malformed bridge message: duplicate field `args`"},
      {R"({"id":1,"cmd":"c","url":"u","args":)" + std::string(300, '[') + std::string(300, ']') + "}",
       "malformed bridge message: nesting deeper than 256 levels"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bridge_request(c.message).error(), c.error) << c.message;
  // Keys outside the message's four are ignored, repeated or not.
  auto request = parse_bridge_request(R"({"id":1,"cmd":"c","url":"u","x":1,"x":{"y":1,"y":2}})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->command, "c");
}

TEST(BridgeReply, ResolvesWithTheValueOrRejectsWithTheText) {
  EXPECT_EQ(bridge_reply(3, json::Value{{"seq", 0}}), R"({"id":3,"ok":true,"value":{"seq":0}})");
  EXPECT_EQ(bridge_reply(4, json::Value(nullptr)), R"({"id":4,"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply(5, kestrune::fail("Command x not allowed by ACL")),
            R"({"id":5,"ok":false,"error":"Command x not allowed by ACL"})");
}

TEST(EventDispatchScript, QuotesTheNameAndPassesThePayloadAsJson) {
  EXPECT_EQ(event_dispatch_script("launcher://status", json::Value{{"seq", 1}}),
            R"(window.__SHELL__&&window.__SHELL__.__dispatch("launcher://status",{"seq":1});)");
  // A name cannot break out of its string literal.
  EXPECT_EQ(event_dispatch_script("a\");alert(1);(\"", json::Value("x")),
            R"(window.__SHELL__&&window.__SHELL__.__dispatch("a\");alert(1);(\"","x");)");
}

}  // namespace
}  // namespace shell
