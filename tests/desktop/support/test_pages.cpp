/*
 * Compresses each page into a heap entry of its own; index() rebuilds stored_ from the entries
 * after each change, and table() hands that list out.
 */
#include "test_pages.h"

#include <brotli/encode.h>

namespace pelmo_test {

std::vector<unsigned char> brotli_compress(const std::string& text) {
  // Goes in as the buffer's capacity and comes back as the stream's length, to which out is then
  // cut.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<unsigned char> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TestPages::TestPages(const std::map<std::string, std::string>& pages) {
  for (const auto& [key, text] : pages) entries_.push_back(std::make_unique<Entry>(Entry{key, brotli_compress(text)}));
  index();
}

void TestPages::index() {
  stored_.clear();
  for (const auto& e : entries_) stored_.push_back({e->key, e->bytes});
}

void TestPages::add_broken(std::string key) {
  // Growth of entries_ moves pointers, so older entries keep their addresses.
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(key), {0x1b, 0xff, 0x00, 0x12, 0x34}}));
  index();
}

pelmo_desktop::PageTable TestPages::table() const { return pelmo_desktop::PageTable{stored_, {}, {}}; }

}  // namespace pelmo_test
