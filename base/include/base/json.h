// The one strict JSON reader behind every file and reply reader of the
// launcher, and the two writer forms.
//
// Reading rules (the same for pointer files, manifests, health replies,
// window geometry...):
//   - a key that a record reads and that its object gives twice fails with
//     "duplicate field `NAME`";
//   - keys the record does not name are ignored, repeated or not, whatever
//     they hold;
//   - arrays and objects nested deeper than MAX_NESTING levels fail;
//   - anything but white space after the value fails;
//   - a required key that is missing fails with "missing field `NAME`";
//   - a value of another type fails naming what was found and what was
//     expected ("invalid type: integer `5`, expected a string");
//   - an optional key that is absent or null counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestrune::json {

using Value = nlohmann::ordered_json;

// Levels of arrays and objects a document may nest; far beyond any record
// of the launcher, and shallow enough for every recursive walk of a value.
inline constexpr std::size_t MAX_NESTING = 256;

// Parses a whole document. Fails on syntax errors, invalid UTF-8, nesting
// beyond MAX_NESTING ("nesting deeper than 256 levels") and trailing
// characters. A key given twice is kept twice in its object, in text order.
Result<Value> parse(std::string_view text);

// The value of `key` in `object`; none when it is absent or `object` is not
// an object; "duplicate field `KEY`" when the object gives the key twice.
Result<const Value*> find_field(const Value& object, std::string_view key);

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
