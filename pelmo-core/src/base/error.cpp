/*
 * Builds errors as chains of messages, where wrapping adds an outer message and to_string joins
 * them from the outside in.
 */
#include "base/error.h"

#include <cstring>

namespace pelmo_core {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

// This error stays unchanged; the new one holds a copy of it as its cause.
Error Error::context(std::string word) const { return Error(std::move(word), *this); }

std::string Error::to_string() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

// The system's text becomes part of the message itself, so the result has no cause.
Error os_error(std::string what, int code) {
  what += ": ";
  what += std::strerror(code);
  return Error(std::move(what));
}

}  // namespace pelmo_core
