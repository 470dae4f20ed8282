#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo_desktop {

// One built-in page as the program holds it: its key ("/index.html") and a
// complete Brotli stream of its bytes.
struct StoredPage {
  std::string_view key;
  std::span<const unsigned char> bytes;
};

// The shell's built-in pages. Immutable: read from any thread without a lock.
struct PageTable {
  std::span<const StoredPage> stored_pages;
  // Content-security hashes; none, since no page policy is configured.
  std::vector<std::string> policy_hashes;
  std::map<std::string, std::vector<std::string>> page_policy_hashes;
};

// The pages compressed from ui-shell/ when the program was built.
std::span<const StoredPage> built_in_stored_pages();

// The table of the built-in pages; creating it reads and decompresses nothing.
PageTable built_in_pages();

// The page under exactly `key`, freshly decompressed; none when no entry has
// that key or its stored bytes do not decompress.
std::optional<std::string> find_page(const PageTable& table, std::string_view key);

// What the page server answers for one request.
struct PageAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The page server's answer to a request for `address`, an address at the
// shell's own page origin. A path that names no page gets the connect page;
// only a table without a usable "/index.html" gives the 500.
PageAnswer serve_page(const PageTable& table, std::string_view address);

// The path of `address` as the page server reads it: cut at "?" or "#", one
// trailing "/" dropped, percent-decoded (malformed UTF-8 becomes U+FFFD),
// "index.html" when empty, else without one leading "/".
std::string page_path(std::string_view address);

// The table key of a page path: "/" and "\" both separate, empty parts fall away.
std::string page_key(std::string_view path);

}  // namespace pelmo_desktop
