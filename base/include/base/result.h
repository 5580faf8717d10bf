// Errors as values. Every fallible operation returns a Result<T> (or Status)
// whose error is the human-readable text that ends up in logs, on the
// launcher page and in command replies, so texts are assembled exactly once,
// where the failure is understood.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kestrune {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = tl::expected<void, std::string>;

// Makes an error value: `return fail("create data dir: {}", ec.message());`
template <class... Args>
tl::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

inline tl::unexpected<std::string> fail(std::string message) { return tl::unexpected<std::string>(std::move(message)); }

inline Status ok() { return {}; }

// The operating system's message for an errno value ("No such file or
// directory"), as failure texts quote it.
inline std::string os_message(int error) { return std::generic_category().message(error); }

}  // namespace kestrune

// Propagates the error of an expression returning Status/Result<T>.
#define KESTRUNE_CONCAT_INNER(a, b) a##b
#define KESTRUNE_CONCAT(a, b) KESTRUNE_CONCAT_INNER(a, b)

#define TRY(expr)                                                           \
  do {                                                                      \
    if (auto&& try_result_ = (expr); !try_result_)                          \
      return ::tl::unexpected<std::string>(std::move(try_result_).error()); \
  } while (0)

// TRY_ASSIGN(auto value, expr): declares `value` from a Result<T> or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(KESTRUNE_CONCAT(try_assign_, __LINE__), decl, expr)
// `tmp` names a variable and `decl` is a declaration: neither can take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                                  \
  auto tmp = (expr);                                                      \
  if (!tmp) return ::tl::unexpected<std::string>(std::move(tmp).error()); \
  decl = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
