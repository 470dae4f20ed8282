// libFuzzer target for the SNMP decoder: any datagram decodes to a message or
// an error, never a crash or a read past its end, and a decoded message
// survives encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "snmp/ber.h"

using namespace pelmo_core::snmp::ber;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  auto message = decode_message(input);
  if (message) {
    Bytes again;
    encode_message(*message, again);
    auto back = decode_message(again);
    if (!back || *back != *message) std::abort();
  }
  // The value decoder on its own, with the first octet as the tag.
  if (size > 0) (void)decode_value(data[0], input.subspan(1));
  return 0;
}
