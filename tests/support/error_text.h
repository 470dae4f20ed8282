#pragma once

#include <expected>
#include <string>

namespace pelmo_test {

// "no error" for a value, else the error's full text: a table of cases then
// compares one string for inputs that must pass and inputs that must fail.
template <class T, class E>
std::string error_of(const std::expected<T, E>& result) {
  return result ? "no error" : result.error().to_string();
}

}  // namespace pelmo_test
