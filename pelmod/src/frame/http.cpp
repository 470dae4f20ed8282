/*
 * Implements header lookup and the building, replacing and ending of answers. The json and text
 * builders start from empty and add a body and its content type. Both assignments and the
 * destructor keep one rule: a secret body is wiped before its buffer is given up.
 */
#include "frame/http.h"

#include <algorithm>

#include "base/wipe.h"

namespace pelmod::api {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The pointer leads into the vector, so adding a header, as with_header does, can invalidate it.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  auto it = std::ranges::find_if(headers, [&](const Header& h) { return equals_ignoring_case(h.name, name); });
  return it == headers.end() ? nullptr : &it->value;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

const std::string* Request::header(std::string_view name) const { return find_header(headers, name); }

// The answer is returned as made, never copied: a copy of a body leaves one more buffer to wipe.
Response Response::json(std::uint16_t status, std::string body) {
  Response r = empty(status);
  r.body = std::move(body);
  r.with_header("content-type", "application/json");
  return r;
}

Response Response::text(std::uint16_t status, std::string body) {
  Response r = empty(status);
  r.body = std::move(body);
  r.with_header("content-type", "text/plain; charset=utf-8");
  return r;
}

Response& Response::operator=(const Response& other) {
  // Copying into a temporary first leaves the wiping to the move assignment, and a copy that
  // throws leaves this answer untouched.
  if (this != &other) *this = Response(other);
  return *this;
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // This must read the old flag and body, so it comes before either is overwritten.
    if (secret) pelmo_core::wipe(body);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    static_body = other.static_body;
    shared_body = std::move(other.shared_body);
    take_over = std::move(other.take_over);
    secret = other.secret;
  }
  return *this;
}

Response::~Response() {
  if (secret) pelmo_core::wipe(body);
}

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

// Appends without replacing: a second "content-type" is kept, but header() still finds the first.
Response& Response::with_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace pelmod::api
