// libFuzzer target for the PHC hash-text reader: any text reads to a hash or
// none, never a crash; a hash read survives formatting and reading again
// unchanged; canonical unpadded Base64 is the only text its decoder takes, so
// decoding and encoding again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/phc.h"

using namespace pelmod::auth;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto hash = parse_phc(text)) {
    check(hash->salt.size() >= kPhcSaltMin && hash->salt.size() <= kPhcSaltMax);
    check(hash->hash.size() >= kPhcHashMin && hash->hash.size() <= kPhcHashMax);
    auto back = parse_phc(format_phc(*hash));
    check(back && *back == *hash);
  }
  if (auto bytes = decode_base64_unpadded(text)) check(base64_unpadded(*bytes) == text);
  auto encoded = base64_unpadded(std::span(data, size));
  auto decoded = decode_base64_unpadded(encoded);
  check(decoded && std::equal(decoded->begin(), decoded->end(), data, data + size));
  return 0;
}
