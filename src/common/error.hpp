#pragma once
// Errors as values: a chain of context lines, innermost cause first.
//
// A failure starts with one message and each layer that passes it outwards
// may add a line of context ("open Vantrel database"). At the IPC boundary an
// error shows only its outermost line; `chain()` keeps every line for
// standard error and for tests.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

class Error {
 public:
  explicit Error(std::string message) { lines_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds an outer line of context; the new line becomes `message()`. The
  // line is built in place from a view: a temporary string moved in made
  // GCC 12 report a bogus out-of-bounds copy at optimised call sites.
  Error& context(std::string_view line) & {
    lines_.emplace_back(line);
    return *this;
  }
  Error&& context(std::string_view line) && {
    lines_.emplace_back(line);
    return std::move(*this);
  }

  // The outermost line: what the user sees at the IPC boundary.
  const std::string& message() const { return lines_.back(); }
  // The innermost line: the original cause.
  const std::string& cause() const { return lines_.front(); }
  // Every line, outermost first, joined by ": ".
  std::string chain() const;
  const std::vector<std::string>& lines() const { return lines_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> lines_;  // innermost first; never empty
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Adds `line` as outer context to the error of `result`, if any.
template <typename T>
Result<T> with_context(Result<T>&& result, std::string line) {
  if (!result) result.error().context(std::move(line));
  return std::move(result);
}

}  // namespace vantrel

// Evaluates an expected-like expression; on error returns it from the
// enclosing function, otherwise yields the value. A GNU statement expression
// (marked as the extension it is); each use names its result variable
// afresh, so that one VANTREL_TRY may sit inside another.
#define VANTREL_TRY(expr) VANTREL_TRY_NAMED(expr, VANTREL_TRY_NAME(__COUNTER__))
#define VANTREL_TRY_NAME(counter) VANTREL_TRY_JOIN(vantrel_try_result_, counter)
#define VANTREL_TRY_JOIN(a, b) a##b
#define VANTREL_TRY_NAMED(expr, result)                             \
  __extension__({                                                   \
    auto&& result = (expr);                                         \
    if (!result) return std::unexpected(std::move(result).error()); \
    std::move(result).value();                                      \
  })

// Same for expressions of type expected<void, E>.
#define VANTREL_TRY_VOID(expr)                                                                \
  do {                                                                                        \
    auto&& vantrel_try_result_ = (expr);                                                      \
    if (!vantrel_try_result_) return std::unexpected(std::move(vantrel_try_result_).error()); \
  } while (false)
