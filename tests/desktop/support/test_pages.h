#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/page_table.h"

namespace pelmo_test {

// A page table of the test's own pages, compressed as the build compresses
// the built-in ones. The object owns the stored bytes: keep it alive while
// the table is used.
class TestPages {
 public:
  // Key ("/index.html") to page text.
  explicit TestPages(const std::map<std::string, std::string>& pages);
  // Adds an entry whose stored bytes are not a Brotli stream; tables taken
  // before no longer hold.
  void add_broken(std::string key);

  pelmo_desktop::PageTable table() const;

 private:
  void index();

  struct Entry {
    std::string key;
    std::vector<unsigned char> bytes;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<pelmo_desktop::StoredPage> stored_;
};

// The Brotli stream of `text`.
std::vector<unsigned char> brotli_compress(const std::string& text);

}  // namespace pelmo_test
