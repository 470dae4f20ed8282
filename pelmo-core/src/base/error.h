#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace pelmo_core {

// A failure as a value: its message and, where there is one, the cause under it.
// Copies share the cause chain, so an error is cheap to pass along.
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The underlying failure, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // This error placed under a context word, as start-up steps report it:
  // Error("no such file").context("open database") shows "open database: no such file".
  Error context(std::string word) const;

  // The outermost message first, each cause after ": ".
  std::string to_string() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function whose result is a Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The failure of a system call: "`what`: <the system's text for `code`>",
// e.g. os_error("bind 0.0.0.0:0", EADDRINUSE) shows "bind 0.0.0.0:0: Address already in use".
Error os_error(std::string what, int code);

// The failure of `result` wrapped under `word`; `result` must hold an error.
template <class T>
std::unexpected<Error> fail_with(const Result<T>& result, std::string word) {
  return std::unexpected(result.error().context(std::move(word)));
}

}  // namespace pelmo_core
