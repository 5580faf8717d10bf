/*
 * Exercises the strict JSON reader and its two writers. Parsing refuses malformed text and any
 * nesting past MAX_NESTING, wherever that depth occurs. Repeated keys are kept in the parsed
 * value, in text order, and fail only when a field reader (`required`, `optional`, `find_field`)
 * looks up that very key. The field readers report type and value errors in a fixed wording that
 * names the value and the expected type. Output keeps insertion order and never throws on bad
 * UTF-8.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::json {
namespace {

// The cases cover trailing text, a second top-level value, empty input, an invalid byte inside a
// string and a trailing comma.
TEST(JsonParse, RejectsWhatTheStrictReaderMustRefuse) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  const Case cases[] = {
      {R"({"a":1} x)", "syntax error"},     {R"({"a":1}{})", "syntax error"}, {"", "syntax error"},
      {"{\"a\":\"\xff\"}", "syntax error"}, {R"({"a":1,})", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // Matched as a substring, so only "syntax error" has to appear in the message; the rest of the
    // text is not checked.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

// With `close` empty the text is left unterminated. Example: nested(2, "[", "]") gives "[[]]".
std::string nested(std::size_t levels, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingIsRefusedPastTheLimitWhereverItIs) {
  const std::string too_deep = "nesting deeper than 256 levels";
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // The inner value counts as a level: MAX_NESTING - 1 objects around "[]" reach exactly the
  // limit, while MAX_NESTING objects around "{}" go one past it.
  const Case cases[] = {
      {nested(MAX_NESTING, "[", "]"), std::nullopt},
      {nested(MAX_NESTING - 1, R"({"a":)", "}", "[]"), std::nullopt},
      {nested(MAX_NESTING + 1, "[", "]"), too_deep},
      {nested(MAX_NESTING, R"({"a":)", "}", "{}"), too_deep},
      // Deep values that a record would ignore, and a body cut short: the
      // limit is met before the end is read.
      {R"({"version":"1","extra":)" + nested(20'000, "[", "]") + "}", too_deep},
      {R"({"version":"1","extra":)" + nested(20'000, R"({"x":)", "}", "1") + "}", too_deep},
      {nested(100'000, "[", ""), too_deep},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error) {
      // A parse that wrongly succeeds shows up as "a value" in the failure; the input is cut to 40
      // characters to keep the output short.
      EXPECT_EQ(r ? "a value" : r.error(), *c.error) << c.text.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The deepest value accepted survives every recursive walk: copy,
    // comparison and both writers.
    Value copy = *r;
    EXPECT_EQ(copy, *r);
    // The nested inputs contain no whitespace, so the compact writer must reproduce them byte for
    // byte.
    EXPECT_EQ(to_compact(copy), c.text);
    EXPECT_EQ(parse(to_pretty(copy)).value(), *r);
  }
}

// The record reads a required "version" and an optional "size"; repeats of other keys, at any
// depth, pass.
TEST(JsonFields, OnlyARepeatedKeyThatTheRecordReadsFails) {
  struct Case {
    std::string_view text;
    std::optional<std::string> error;  // of reading the record {version, size?}
  };
  const Case cases[] = {
      {R"({"version":"1","extra":1,"extra":2})", std::nullopt},
      {R"({"version":"1","extra":{"a":1,"a":2}})", std::nullopt},
      {R"({"extra":[{"k":1,"k":{"k":1,"k":2}}],"version":"1","extra":null})", std::nullopt},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"version":"1","version":"1"})", "duplicate field `version`"},
      {R"({"version":"1","size":null,"size":3})", "duplicate field `size`"},
      {R"({"size":1,"version":"1","size":1})", "duplicate field `size`"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error();
    auto version = required<std::string>(*doc, "version");
    auto size = optional<std::uint64_t>(*doc, "size");
    // The version's error takes precedence, then the size's; no error gives an empty optional.
    auto error = !version ? version.error() : !size ? size.error() : std::optional<std::string>();
    EXPECT_EQ(error, c.error) << c.text;
    if (!c.error) {
      EXPECT_EQ(*version, "1");
    }
  }
  // A repeated key stays in its object as the text gives it.
  EXPECT_EQ(to_compact(parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})").value()), R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  // On a non-object, `find_field` returns a null pointer rather than an error.
  EXPECT_EQ(find_field(parse(R"({"a":1,"a":1})").value(), "a").error(), "duplicate field `a`");
  EXPECT_EQ(find_field(parse(R"([1])").value(), "a").value(), nullptr);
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
  // A negative number for u64 is a wrong value, not a wrong type.
  EXPECT_EQ(required<std::uint64_t>(doc, "neg").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(required<bool>(doc, "nul").error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(required<std::string>(doc, "f").error(), "invalid type: floating point `1.5`, expected a string");

  // For `optional`, a missing field and a null both give nullopt, but a wrong type is still an
  // error.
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
  // The pretty form uses a two-space indent and a trailing newline; quotes are escaped but "/" is
  // not, and keys stay in insertion order.
  EXPECT_EQ(to_pretty(v), "{\n  \"version\": \"1.4.0\",\n  \"path\": \"/home/u/x \\\"q\\\"\"\n}\n");
  EXPECT_EQ(to_compact(v), R"({"version":"1.4.0","path":"/home/u/x \"q\""})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  Value v;
  v["p"] = std::string(
      "a\xff"
      "b");
  // The invalid byte comes out as the replacement sequence instead of raising an exception.
  EXPECT_EQ(to_compact(v),
            "{\"p\":\"a\xEF\xBF\xBD"
            "b\"}");
}

}  // namespace
}  // namespace kestrune::json
