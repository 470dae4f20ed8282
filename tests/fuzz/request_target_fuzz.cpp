// libFuzzer target for the request target: its path through the route table
// and the path parameters' decoding, its query string through the query
// reader, and the percent and number decoders under both; never a crash. Also:
// the number decoders agree with std::from_chars; every byte written as a
// percent escape decodes to itself; a query written from the fields' values
// reads back as those values.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "frame/decode.h"
#include "frame/extract.h"
#include "frame/handler.h"
#include "frame/http.h"
#include "frame/query.h"
#include "frame/router.h"

using namespace pelmod::api;

namespace {

// Aborts instead of using assert, so a broken rule stops the fuzzer in every build type and the
// input that broke it is kept.
void check(bool ok) {
  if (!ok) std::abort();
}

// Built on the first call and shared by all later inputs, so a run pays for the table once. The
// handlers are placeholders: only the matching is tested and none of them is called.
const Router& routes() {
  static const Router router = [] {
    auto ok = answer_now([](const Request&) { return Response::empty(200); });
    Router r;
    r.route("/api/devices", "GET", ok)
        .route("/api/devices/{id}", "GET", ok)
        .route("/api/devices/{id}", "PUT", ok)
        .route("/api/devices/{id}/series", "GET", ok)
        .route("/api/maps/{id}/items/{item}", "DELETE", ok)
        .route("/api/maps/{id}/pause", "POST", ok)
        .route("/api/events/{id}/ack", "POST", ok)
        .route("/{file}", "GET", ok);
    return r;
  }();
  return router;
}

// [+]digits with its value, as std::from_chars reads them.
std::optional<std::uint64_t> plain_unsigned(std::string_view text) {
  // Only one plus is dropped: "++1" becomes "+1", which the digit test then refuses.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: "18446744073709551616" is one past the 64-bit maximum and
  // gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The minus is set aside only for the digit test. The conversion reads it together with the
// digits, because "-9223372036854775808" fits while its digits alone would overflow. "+-1" comes
// out as -1 here, so the caller has to screen it out first.
std::optional<std::int64_t> plain_signed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void check_numbers(std::string_view text) {
  auto u = parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
  auto expected_u = plain_unsigned(text);
  check(u.has_value() == expected_u.has_value() && (!u || *u == *expected_u));
  // A second, small limit tests the range check apart from 64-bit overflow: "255" must be read and
  // "256" refused.
  auto small = parse_unsigned(text, 255);
  check(small.has_value() == (expected_u && *expected_u <= 255));

  // "+-1" is no number, though from_chars would take "-1" after the "+".
  auto s = parse_signed(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  auto expected_s = text.starts_with("+-") ? std::nullopt : plain_signed(text);
  check(s.has_value() == expected_s.has_value() && (!s || *s == *expected_s));
}

// Escapes even bytes that need none, so the result is three times as long and holds no separator
// or plus of its own: "q" becomes "%71".
std::string escape_all(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Without the cast a byte such as 0xE9 could be negative where char is signed, and the shift
    // would index before the digit table.
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

void check_path(std::string_view path) {
  Request request;
  // The length picks the method, so one input format reaches both: "/api/devices/7" has 14
  // characters and goes out as GET, "/api/devices/42" has 15 and goes out as PUT.
  request.method = path.size() % 2 == 0 ? "GET" : "PUT";
  request.path = std::string(path);
  auto found = routes().find(request);
  if (!std::holds_alternative<const Handler*>(found)) {
    // A search that ends without a handler must leave no parameters behind from a route it matched
    // in part.
    check(request.params.empty());
    return;
  }
  if (request.params.size() == 2) {
    auto pair = path_u32_pair(request);
    if (pair) check(plain_unsigned(percent_decode(request.params[0].second, false)) == pair->first);
    return;
  }
  auto u32 = path_u32(request);
  if (request.params.empty()) {
    // A route without parameters, such as "/api/devices", has no number to read, which must come
    // out as status 400.
    check(!u32 && u32.error().status == 400);
    return;
  }
  auto u64 = path_u64(request);
  auto i64 = path_i64(request);
  // The 32-bit range lies inside both 64-bit ranges, so a value read as u32 must read the same in
  // the other two. The reverse need not hold: 5000000000 fits only the wider types.
  if (u32) check(u64 && *u64 == *u32 && i64 && *i64 == *u32);
  if (!u64) check(!u32.has_value());
}

struct QueryValues {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int64_t> i64;
  std::optional<bool> flag;
  std::optional<std::string> text;

  // Hands out pointers to this object's own fields, so the values land here; each check starts
  // with a fresh object.
  Checked<void> read(const Request& request) {
    return read_query(request, {{"limit", &u8},
                                {"port", &u16},
                                {"id", &u32},
                                {"since", &u64},
                                {"offset", &i64},
                                {"all", &flag},
                                {"q", &text}});
  }
};

void check_query(std::string_view query, std::string_view text) {
  Request request;
  request.query = std::string(query);
  QueryValues values;
  auto read = values.read(request);
  if (!read) check(read.error().status == 400);

  // Written with every byte escaped, keys included, a text reads back as itself.
  Request written;
  // For the text "a&b" this starts "%71=%61%26%62&all=true": the escaped ampersand stays part of
  // the value, while the plain ones separate the fields.
  written.query = escape_all("q") + "=" + escape_all(text) + "&all=true&" + escape_all("offset") + "=-12";
  QueryValues back;
  check(back.read(written).has_value());
  // The input may not be valid UTF-8, so the text is compared with its lossy conversion and not
  // with the raw bytes.
  check(back.text == pelmo_core::text::to_utf8_lossy(text) && back.flag == true && back.i64 == -12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  // Only the first question mark splits; later ones stay in the query. The test for npos is needed
  // because npos + 1 wraps to 0, which would make the whole target the query.
  std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  check_path(path.empty() ? "/" : path);
  check_query(query, target);
  check_numbers(target);

  for (bool plus : {false, true}) {
    check(percent_decode(target, plus).size() <= target.size());
    // Every plus was written as "%2B", so the plus setting must make no difference here.
    check(percent_decode(escape_all(target), plus) == target);
  }
  return 0;
}
