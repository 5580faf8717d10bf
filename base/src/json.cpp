#include "base/json.h"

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
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else return "any value";
}

template <class T>
Result<T> convert(const Value& value) {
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
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
      return fail("invalid value: integer `{}`, expected u64", value.get<std::int64_t>());
    }
    return mismatch();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail("invalid value: integer `{}`, expected i64", u);
      return static_cast<std::int64_t>(u);
    }
    return mismatch();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return mismatch();
    return value.get<double>();
  }
}

// Builds the value from the parser's events. Nesting is refused past
// MAX_NESTING before anything deeper is built: copying, comparing and writing
// a value all recurse once per level. A key given twice stays in its object
// twice, as the text has it, so that only a record that reads the key fails
// (`find_field`) and keys no record reads are ignored however they repeat.
//
// An object's members wait in a vector of their own until the object ends,
// then move into it at once: the object's own storage (pairs with a const
// key) would copy every member's whole subtree each time it grew, which
// makes a 1 MiB document take minutes.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) {
    if (!open(Value::object())) return false;
    members_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    members_.back().emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() {
    auto& entries = static_cast<Value::object_t::Container&>(open_.back()->get_ref<Value::object_t&>());
    entries.reserve(members_.back().size());
    for (auto& [k, v] : members_.back()) entries.emplace_back(std::move(k), std::move(v));
    members_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = strip_exception_id(e.what());
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Stores `value` where the text puts it. Its address stays valid while it
  // is open: its parent grows only after it closes.
  Value* place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (Value& parent = *open_.back(); parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Value& slot = members_.back().back().second;  // the value of the last key
    slot = std::move(value);
    return &slot;
  }
  bool put(Value value) {
    place(std::move(value));
    return true;
  }
  bool open(Value container) {
    if (open_.size() >= MAX_NESTING) {
      error_ = fmt::format("nesting deeper than {} levels", MAX_NESTING);
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  Value& root_;
  std::vector<Value*> open_;  // the open arrays and objects, innermost last
  // The members read so far of each open object, innermost last.
  std::vector<std::vector<std::pair<std::string, Value>>> members_;
  std::optional<std::string> error_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Value value;
  Builder builder(value);
  try {
    if (Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return value;
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(strip_exception_id(e.what()));
  }
  return fail(builder.error().value_or("unreadable JSON"));
}

Result<const Value*> find_field(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [name, value] :
       static_cast<const Value::object_t::Container&>(object.get_ref<const Value::object_t&>())) {
    if (name != key) continue;
    if (found) return fail("duplicate field `{}`", key);
    found = &value;
  }
  return found;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Value::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Status expect_object(const Value& value, std::string_view record_name) {
  if (value.is_object()) return ok();
  return fail("invalid type: {}, expected struct {}", describe(value), record_name);
}

template <class T>
Result<T> required(const Value& object, std::string_view key) {
  TRY_ASSIGN(const Value* field, find_field(object, key));
  if (!field) return fail("missing field `{}`", key);
  return convert<T>(*field);
}

template <class T>
Result<std::optional<T>> optional(const Value& object, std::string_view key) {
  TRY_ASSIGN(const Value* field, find_field(object, key));
  if (!field || field->is_null()) return std::optional<T>{};
  TRY_ASSIGN(T value, convert<T>(*field));
  return std::optional<T>(std::move(value));
}

// T is a template argument, where parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KESTRUNE_JSON_INSTANTIATE(T)                              \
  template Result<T> required<T>(const Value&, std::string_view); \
  template Result<std::optional<T>> optional<T>(const Value&, std::string_view);
KESTRUNE_JSON_INSTANTIATE(std::string)
KESTRUNE_JSON_INSTANTIATE(bool)
KESTRUNE_JSON_INSTANTIATE(std::uint64_t)
KESTRUNE_JSON_INSTANTIATE(std::int64_t)
KESTRUNE_JSON_INSTANTIATE(double)
KESTRUNE_JSON_INSTANTIATE(Value)
#undef KESTRUNE_JSON_INSTANTIATE
// NOLINTEND(bugprone-macro-parentheses)

std::string to_pretty(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace) + "\n"; }

std::string to_compact(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

}  // namespace kestrune::json
