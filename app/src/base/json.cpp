/*
 * Wraps nlohmann's ordered_json in the launcher's strict reading rules and error wording. parse
 * runs the library parser with a callback that tracks the keys of each open object to reject
 * duplicates, and turns library exceptions into failures. required and optional look a key up and
 * pass it to convert, which checks the JSON type against T and words a mismatch with describe and
 * expected_name. The writers dump with invalid UTF-8 replaced.
 */
#include "base/json.h"

#include <set>
#include <vector>

namespace kestrune::json {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the reader's callers only want the sentence.
std::string strip_exception_id(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

template <class T>
constexpr std::string_view expected_name() {
  // Each name matches the wording of the reader's error messages; Value falls through to "any
  // value" but convert never reports a mismatch for it.
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else return "any value";
}

template <class T>
Result<T> convert(const Value& value) {
  // Example: reading a string from 5 gives "invalid type: integer `5`, expected a string".
  auto mismatch = [&] { return fail("invalid type: {}, expected {}", describe(value), expected_name<T>()); };
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return mismatch();
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return mismatch();
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // In a parsed document nlohmann stores a non-negative integer as unsigned, so a signed integer
    // reaching this test is negative: -3 gives "invalid value: integer `-3`, expected u64".
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
      return fail("invalid value: integer `{}`, expected u64", value.get<std::int64_t>());
    }
    return mismatch();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // is_number_integer is also true for unsigned values, hence the second test; an unsigned value
    // above INT64_MAX, such as 9223372036854775808, fails instead of wrapping to a negative
    // number.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail("invalid value: integer `{}`, expected i64", u);
      return static_cast<std::int64_t>(u);
    }
    return mismatch();
  } else if constexpr (std::is_same_v<T, double>) {
    // Any number passes, so the integer 5 reads as 5.0.
    if (!value.is_number()) return mismatch();
    return value.get<double>();
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // Duplicate keys are found during the parse: one set of seen keys per open
  // object. The first duplicate is remembered; the document is still parsed
  // to the end so syntax errors before it are not masked by it.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Returning true keeps every element, so the callback only observes the parse and never changes
  // the result.
  auto callback = [&](int, nlohmann::json::parse_event_t event, Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: open_objects.emplace_back(); break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        // insert reports false when the key is already in the innermost object's set; only the
        // first repeat is kept, so {"a":1,"a":2,"b":3,"b":4} reports `a`, while {"a":{"a":1}}
        // passes because each object has its own set.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    // With exceptions allowed, syntax errors, invalid UTF-8 and trailing characters throw and are
    // caught below; with comments not ignored, a comment is a syntax error.
    Value value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(strip_exception_id(e.what()));
  }
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // The string is dumped as JSON, so its quotes and escapes appear in the message, and invalid
    // UTF-8 is replaced rather than thrown on.
    case Value::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    // Reached only for nlohmann's remaining kinds, such as binary or discarded values.
    default: return "value";
  }
}

Status expect_object(const Value& value, std::string_view record_name) {
  if (value.is_object()) return ok();
  return fail("invalid type: {}, expected struct {}", describe(value), record_name);
}

template <class T>
Result<T> required(const Value& object, std::string_view key) {
  // nlohmann's find returns end() on a value that is not an object, so such a value reads as if
  // every key were missing.
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `{}`", key);
  return convert<T>(*it);
}

template <class T>
Result<std::optional<T>> optional(const Value& object, std::string_view key) {
  auto it = object.find(key);
  // A key present with null counts as absent; any other type still goes through convert and can
  // fail.
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  TRY_ASSIGN(T value, convert<T>(*it));
  return std::optional<T>(std::move(value));
}

// The templates are defined only in this file, so these six types are the only T that link.
#define KESTRUNE_JSON_INSTANTIATE(T)                                       \
  template Result<T> required<T>(const Value&, std::string_view);         \
  template Result<std::optional<T>> optional<T>(const Value&, std::string_view);
KESTRUNE_JSON_INSTANTIATE(std::string)
KESTRUNE_JSON_INSTANTIATE(bool)
KESTRUNE_JSON_INSTANTIATE(std::uint64_t)
KESTRUNE_JSON_INSTANTIATE(std::int64_t)
KESTRUNE_JSON_INSTANTIATE(double)
KESTRUNE_JSON_INSTANTIATE(Value)
#undef KESTRUNE_JSON_INSTANTIATE

std::string to_pretty(const Value& value) {
  // Indent of two spaces and a trailing newline; keys keep insertion order because Value is
  // ordered_json.
  return value.dump(2, ' ', false, Value::error_handler_t::replace) + "\n";
}

std::string to_compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace kestrune::json
