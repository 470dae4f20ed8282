// libFuzzer target for the PEM reader: any text reads to its sections or an
// error, never a crash; and a section written with the input's bytes as its
// body reads back as the same label and bytes, also among other text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tls/pem.h"

using namespace pelmod::tls;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PemReader reader(text);
  // Each section read takes at least its two marker lines, so this ends.
  for (std::size_t sections = 0;; ++sections) {
    check(sections <= size / 2);
    auto next = reader.next();
    if (!next) {
      check(!next.error().message().empty());
      break;
    }
    if (!*next) break;
  }

  // The label: the input's first letters mapped to upper case and blanks
  // inside, as labels are ("EC PRIVATE KEY").
  std::size_t label_size = size > 0 ? data[0] % 24 : 0;
  std::string label;
  for (std::size_t i = 1; i <= label_size && i < size; ++i) label += static_cast<char>('A' + data[i] % 27);
  for (char& c : label) c = c == 'A' + 26 ? ' ' : c;
  while (label.starts_with(' ')) label.erase(0, 1);
  while (label.ends_with(' ')) label.pop_back();
  std::span<const std::uint8_t> der(data, size);
  std::string pem = "leading text\n" + write_pem(label, der) + "trailing text\n";
  PemReader back(pem);
  auto section = back.next();
  check(section && *section && (*section)->label == label);
  check(std::equal((*section)->der.begin(), (*section)->der.end(), der.begin(), der.end()));
  auto after = back.next();
  check(after && !*after);
  return 0;
}
