/*
 * Turns a request address into an answer from the table of compressed pages. The address is
 * reduced to a path, the path to a normalised key, and the key is looked up by exact match, with
 * several fallback keys after a miss. A hit is decompressed anew for each request, and its content
 * type comes from the bytes first and the path's suffix second. The table is only read, so
 * requests share no changing state here.
 */
#include "common/page_table.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "common/url.h"

namespace pelmo_desktop {

namespace {

spdlog::logger& logger() { return pelmo_core::log::get("pelmo_desktop"); }

// The whole stream is in memory from the start, so a decoder that asks for more input means a
// truncated page, and that is treated like corrupt data.
std::optional<std::string> decompress(std::span<const unsigned char> stored) {
  using Decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  // The output starts at the stored length and grows as the stream needs.
  std::string out(stored.size() == 0 ? 1 : stored.size(), '\0');
  const uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  std::size_t written = 0;
  for (;;) {
    // Growing the string may move its buffer, so the output pointer is worked out again on each
    // pass from the count already written.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
    std::size_t avail_out = out.size() - written;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the stream's end
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling keeps the passes few: 100 stored bytes that expand to 350 go through buffers of
      // 100, 200 and 400 before the final trim. An empty input starts at 1 because doubling 0
      // would never grow.
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream cut short
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is lowered, so `prefix` must already be in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

// The type recognised from a document's first bytes (the HTML starts of the
// MIME sniffing rules, after leading white space, and a few binary
// signatures), or empty when nothing is recognised.
std::string_view sniffed_type(std::string_view body) {
  static constexpr std::array<std::string_view, 17> html_starts = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};
  std::string_view s = body;
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\f'))
    s.remove_prefix(1);
  for (std::string_view start : html_starts) {
    if (!starts_with_nocase(s, start)) continue;
    // The tag must end there: a blank or ">" follows (any byte after "<!--").
    if (start == "<!--") return "text/html";
    // The following byte keeps a short tag from matching a longer name: "<a" must not accept
    // "<article", nor "<b" accept "<body".
    if (s.size() > start.size() && (s[start.size()] == ' ' || s[start.size()] == '>')) return "text/html";
  }
  // Binary signatures are tested on the untrimmed body, since they count only at its very first
  // byte.
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return {};
}

// The type for a path's last "." suffix; HTML for a suffix not in the table.
std::string_view type_of_suffix(std::string_view path) {
  struct Entry {
    std::string_view suffix, type;
  };
  static constexpr std::array<Entry, 11> table = {{{"html", "text/html"},
                                                   {"htm", "text/html"},
                                                   {"css", "text/css"},
                                                   {"js", "text/javascript"},
                                                   {"mjs", "text/javascript"},
                                                   {"json", "application/json"},
                                                   {"svg", "image/svg+xml"},
                                                   {"png", "image/png"},
                                                   {"ico", "image/vnd.microsoft.icon"},
                                                   {"txt", "text/plain"},
                                                   {"wasm", "application/wasm"}}};
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "v1.2/page" has no suffix and gives
  // HTML, while "v1/App.JS" gives "js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string suffix;
    for (char c : path.substr(dot + 1)) suffix += ascii_lower(c);
    for (const Entry& e : table)
      if (e.suffix == suffix) return e.type;
  }
  return "text/html";
}

std::string content_type(std::string_view path, std::string_view body) {
  std::string_view sniffed = sniffed_type(body);
  // The suffix decides for ".svg" because an SVG that opens with a "<!--" comment would otherwise
  // be taken for HTML.
  if (sniffed.empty() || sniffed == "text/plain" || path.ends_with(".svg")) return std::string(type_of_suffix(path));
  return std::string(sniffed);
}

}  // namespace

PageTable built_in_pages() { return PageTable{built_in_stored_pages(), {}, {}}; }

std::optional<std::string> find_page(const PageTable& table, std::string_view key) {
  for (const StoredPage& page : table.stored_pages)
    if (page.key == key) return decompress(page.bytes);
  return std::nullopt;
}

std::string page_path(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  std::string_view path;
  std::size_t scheme_end = address.find("://");
  std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t slash = address.find('/', authority);
  if (slash != std::string_view::npos) path = address.substr(slash);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = pelmo_core::text::to_utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

// "a//b\c" gives "/a/b/c". Dot segments are not resolved; ".." is an ordinary part that matches
// only a key spelled that way.
std::string page_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key += path.substr(start, end - start);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

PageAnswer serve_page(const PageTable& table, std::string_view address) {
  std::string path = page_path(address);
  std::optional<std::string> page = find_page(table, page_key(path));
  // For "help" the keys tried are "/help", "/help.html", "/help/index.html" and "/index.html", and
  // the first that yields a page ends the search.
  for (const std::string& candidate : {path + ".html", path + "/index.html", std::string("index.html")}) {
    if (page) break;
    logger().debug("asset {} not found; trying {}", path, candidate);
    page = find_page(table, page_key(candidate));
  }
  if (!page) {
    logger().error("asset not found: {}", path);
    return PageAnswer{500, "text/plain", "asset not found: " + path};
  }
  // The type is judged from the requested path, not from the candidate that matched. A missing
  // "x.js" answered with an index page that starts as HTML is still labelled HTML, because the
  // bytes are looked at first.
  std::string type = content_type(path, *page);
  return PageAnswer{200, std::move(type), std::move(*page)};
}

}  // namespace pelmo_desktop
