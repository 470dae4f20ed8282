// libFuzzer target for the https-address and fingerprint parsers: any text
// gives an address or fingerprint or none, never a crash; a parsed address
// written back as "https://host:port" parses to the same address; a parsed
// fingerprint's text parses to the same digest, and so does the text of any
// 32 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/address.h"
#include "tls/fingerprint.h"

using namespace pelmod::tls;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A host that began with "[" came from inside brackets and goes back into them.
std::string address_text(const HttpsAddress& address) {
  std::string host = address.host.starts_with('[') ? "[" + address.host + "]" : address.host;
  return "https://" + host + ":" + std::to_string(address.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = parse_https_address(text)) {
    auto back = parse_https_address(address_text(*address));
    check(back && *back == *address);
  }
  if (auto fingerprint = parse_fingerprint(text)) {
    std::string written = fingerprint_text(*fingerprint);
    check(written.size() == 95);
    auto back = parse_fingerprint(written);
    check(back && *back == *fingerprint);
  }
  Fingerprint bytes{};
  std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
  auto back = parse_fingerprint(fingerprint_text(bytes));
  check(back && *back == bytes);
  return 0;
}
