// The one strict JSON reader behind every file and reply reader of the
// launcher, and the two writer forms.
//
// Reading rules (the same for pointer files, manifests, health replies,
// window geometry...):
//   - a key given twice anywhere fails with "duplicate field `NAME`";
//   - anything but white space after the value fails;
//   - a required key that is missing fails with "missing field `NAME`";
//   - a value of another type fails naming what was found and what was
//     expected ("invalid type: integer `5`, expected a string");
//   - keys the record does not name are ignored;
//   - an optional key that is absent or null counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestrune::json {

using Value = nlohmann::ordered_json;

// Parses a whole document. Fails on syntax errors, invalid UTF-8, duplicate
// keys and trailing characters.
Result<Value> parse(std::string_view text);

// Checks that `value` is an object; otherwise
// "invalid type: <found>, expected struct <record_name>".
Status expect_object(const Value& value, std::string_view record_name);

// Field readers for an object. `T` is one of std::string, bool,
// std::uint64_t, std::int64_t, double or Value (any type).
template <class T>
Result<T> required(const Value& object, std::string_view key);
template <class T>
Result<std::optional<T>> optional(const Value& object, std::string_view key);

// Describes a value for error messages in the reader's wording, e.g.
// `string "x"`, "integer `5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Value& value);

// Writers keep key order. Files: two-space pretty form and a final newline.
// Payloads: compact. Invalid UTF-8 in strings is replaced, never thrown on.
std::string to_pretty(const Value& value);
std::string to_compact(const Value& value);

}  // namespace kestrune::json
