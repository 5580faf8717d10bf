#include "base/json.h"

#include <gtest/gtest.h>

namespace kestrune::json {
namespace {

TEST(JsonParse, RejectsWhatTheStrictReaderMustRefuse) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"b":1}})", "duplicate field `b`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
      {R"({"a":1} x)", "syntax error"},
      {R"({"a":1}{})", "syntax error"},
      {"", "syntax error"},
      {"{\"a\":\"\xff\"}", "syntax error"},
      {R"({"a":1,})", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(JsonParse, AcceptsSameKeyInSiblingObjectsAndSurroundingWhitespace) {
  auto r = parse(" \n{\"a\":{\"k\":1},\"b\":{\"k\":2}}\t\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["b"]["k"], 2);
}

TEST(JsonFields, RequiredAndOptionalRules) {
  auto doc = parse(R"({"s":"x","n":5,"neg":-1,"b":true,"nul":null,"f":1.5})").value();
  EXPECT_EQ(required<std::string>(doc, "s").value(), "x");
  EXPECT_EQ(required<std::uint64_t>(doc, "n").value(), 5u);
  EXPECT_EQ(required<std::int64_t>(doc, "neg").value(), -1);
  EXPECT_EQ(required<bool>(doc, "b").value(), true);

  EXPECT_EQ(required<std::string>(doc, "missing").error(), "missing field `missing`");
  EXPECT_EQ(required<std::string>(doc, "n").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(required<std::uint64_t>(doc, "s").error(), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(required<std::uint64_t>(doc, "neg").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(required<bool>(doc, "nul").error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(required<std::string>(doc, "f").error(), "invalid type: floating point `1.5`, expected a string");

  EXPECT_EQ(optional<std::string>(doc, "missing").value(), std::nullopt);
  EXPECT_EQ(optional<std::string>(doc, "nul").value(), std::nullopt);
  EXPECT_EQ(optional<std::string>(doc, "s").value(), "x");
  EXPECT_EQ(optional<std::string>(doc, "b").error(), "invalid type: boolean `true`, expected a string");
}

TEST(JsonFields, ExpectObjectNamesTheRecord) {
  EXPECT_TRUE(expect_object(parse("{}").value(), "OtaManifest"));
  EXPECT_EQ(expect_object(parse("[1]").value(), "OtaManifest").error(),
            "invalid type: sequence, expected struct OtaManifest");
  EXPECT_EQ(expect_object(parse("\"s\"").value(), "UpdateCheck").error(),
            "invalid type: string \"s\", expected struct UpdateCheck");
}

TEST(JsonWrite, PrettyKeepsOrderEndsWithNewlineAndDoesNotEscapeSlash) {
  Value v;
  v["version"] = "1.4.0";
  v["path"] = "/home/u/x \"q\"";
  EXPECT_EQ(to_pretty(v), "{\n  \"version\": \"1.4.0\",\n  \"path\": \"/home/u/x \\\"q\\\"\"\n}\n");
  EXPECT_EQ(to_compact(v), R"({"version":"1.4.0","path":"/home/u/x \"q\""})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  Value v;
  v["p"] = std::string("a\xff" "b");
  EXPECT_EQ(to_compact(v), "{\"p\":\"a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace kestrune::json
