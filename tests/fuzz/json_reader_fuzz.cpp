// libFuzzer target for the JSON reader and writer: any text reads to a value
// or an error, never a crash; a value read survives writing (compact and
// pretty) and reading again unchanged; the well-formedness check accepts
// whatever reads; and any bytes written as a string read back as their
// valid UTF-8 form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "base/text.h"

using namespace pelmo_core;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const json::Value& value, json::Layout layout, json::KeyOrder order) {
  auto back = json::parse(json::to_string(value, layout, order));
  check(back.has_value());
  if (order == json::KeyOrder::AsGiven) check(*back == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  json::Reader checker(text);
  bool well_formed = checker.skip_value().has_value() && checker.end().has_value();
  if (value) {
    check(well_formed);
    round_trip(*value, json::Layout::Compact, json::KeyOrder::AsGiven);
    round_trip(*value, json::Layout::Pretty, json::KeyOrder::AsGiven);
    round_trip(*value, json::Layout::Compact, json::KeyOrder::Sorted);
    check(value->to_json() == json::to_string(*value));
  } else {
    check(value.error().has_position());
  }

  std::string quoted;
  json::append_string(quoted, text);
  auto string = json::parse(quoted);
  check(string.has_value() && string->as_string() != nullptr);
  check(*string->as_string() == text::to_utf8_lossy(text));
  return 0;
}
