// libFuzzer target for the IP address parsers: any text parses to an address
// or none, never a crash; a parsed address's canonical text parses back to
// the same address and is its own canonical text; and any sixteen bytes, as
// either family, survive writing and parsing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ip.h"

using namespace pelmo_core::net;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const IpAddr& addr) {
  std::string text = to_string(addr);
  auto back = parse_ip(text);
  check(back && *back == addr && to_string(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = parse_ip(text)) {
    round_trip(*addr);
    check(addr->unmapped().is_v4() || addr->unmapped() == *addr);
  }
  if (auto socket = parse_socket_addr(text)) {
    auto back = parse_socket_addr(to_string(*socket));
    check(back && *back == *socket);
  }

  std::array<std::uint8_t, 16> octets{};
  std::copy_n(data, std::min(size, octets.size()), octets.begin());
  round_trip(IpAddr::v6(octets));
  round_trip(IpAddr::v4(octets[0], octets[1], octets[2], octets[3]));
  return 0;
}
