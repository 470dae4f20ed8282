/*
 * Reads a query string into the optional members its caller lists. read_query cuts out one pair at
 * a time, decodes it, finds its field by key and lets StoreValue write through the pointer held in
 * the field's variant. Members are written as the loop goes, so a refusal at a later pair leaves
 * the earlier ones set.
 */
#include "frame/query.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "frame/decode.h"

namespace pelmod::api {
namespace {

ApiError refusal(std::string_view reason) {
  return ApiError::text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

// The limits of T go to the parser, 255 for a uint8_t, so the cast narrows only a number already
// held to that range.
template <class T>
std::expected<void, std::string> store_number(std::optional<T>& out, const std::string& text) {
  if constexpr (std::is_signed_v<T>) {
    auto n = parse_signed(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!n) return std::unexpected(std::string(describe(n.error())));
    out = static_cast<T>(*n);
  } else {
    auto n = parse_unsigned(text, std::numeric_limits<T>::max());
    if (!n) return std::unexpected(std::string(describe(n.error())));
    out = static_cast<T>(*n);
  }
  return {};
}

// Visitor over the target's pointer type. The bool and string overloads are not templates and so
// win over the last one, which takes the numbers.
struct StoreValue {
  std::string text;
  std::expected<void, std::string> operator()(std::optional<bool>* out) const {
    if (text == "true") {
      *out = true;
    } else if (text == "false") {
      *out = false;
    } else {
      return std::unexpected(std::string("provided string was not `true` or `false`"));
    }
    return {};
  }
  std::expected<void, std::string> operator()(std::optional<std::string>* out) const {
    *out = text;
    return {};
  }
  template <class T>
  std::expected<void, std::string> operator()(std::optional<T>* out) const {
    return store_number(*out, text);
  }
};

}  // namespace

Checked<void> read_query(const Request& request, std::initializer_list<QueryField> fields) {
  if (!request.query) return {};
  std::vector<bool> seen(fields.size(), false);
  std::string_view rest = *request.query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    // Splitting comes before decoding, so an escaped "&" or "=" stays data: "a=x%26y&b" gives a
    // the value "x&y", then b an empty value.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = pelmo_core::text::to_utf8_lossy(percent_decode(pair.substr(0, eq), true));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : pelmo_core::text::to_utf8_lossy(percent_decode(pair.substr(eq + 1), true));
    std::size_t index = 0;
    for (const QueryField& field : fields) {
      if (field.key == key) break;
      ++index;
    }
    // Unknown keys leave before the duplicate check, so repeating one is no error.
    if (index == fields.size()) continue;
    if (seen[index]) return std::unexpected(refusal(fmt::format("duplicate field `{}`", key)));
    seen[index] = true;
    auto stored = std::visit(StoreValue{std::move(value)}, fields.begin()[index].target);
    if (!stored) return std::unexpected(refusal(fmt::format("{}: {}", key, stored.error())));
  }
  return {};
}

}  // namespace pelmod::api
