// The built-in page table and the page server's path rules.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/page_table.h"
#include "test_pages.h"
#include "window/own_origin.h"

namespace {

using pelmo_desktop::built_in_pages;
using pelmo_desktop::find_page;
using pelmo_desktop::serve_page;
using Pages = std::map<std::string, std::string>;

// Reads a page as it was before being built in, from the directory in PELMO_TEST_BIN, or from
// "build" when that variable is unset or empty. Binary mode keeps the bytes unaltered for the
// comparison. A file that cannot be opened gives an empty string, so callers must check for that.
std::string source_of(const std::string& name) {
  const char* bin = std::getenv("PELMO_TEST_BIN");
  std::ifstream in(std::filesystem::path(bin && *bin ? bin : "build") / PELMO_SHELL_PAGES_DIR / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts the app's own origin before a path, query or fragment. An empty `rest` gives the bare
// origin, without even a "/".
std::string at_origin(std::string_view rest) { return std::string(pelmo_desktop::window::own_origin) + std::string(rest); }

TEST(PageTable, EveryBuiltInPageDecompressesToItsSourceBytes) {
  auto table = built_in_pages();
  ASSERT_EQ(table.stored_pages.size(), 2u);
  EXPECT_TRUE(table.policy_hashes.empty());
  EXPECT_TRUE(table.page_policy_hashes.empty());
  for (const char* name : {"index.html", "tools.html"}) {
    std::string source = source_of(name);
    // Without this, an unreadable source file would show up as a confusing mismatch of contents
    // further down.
    ASSERT_FALSE(source.empty()) << name;
    auto page = find_page(table, std::string("/") + name);
    ASSERT_TRUE(page) << name;
    EXPECT_EQ(*page, source) << name;
    // Stored compressed, not as the page's own bytes.
    for (const auto& stored : table.stored_pages)
      if (stored.key == std::string("/") + name) {
        // Compares sizes as a cheap sign of compression. The exact contents were already checked
        // through find_page above.
        EXPECT_NE(stored.bytes.size(), source.size());
      }
  }
  // find_page matches keys exactly: a different case or a missing leading "/" finds nothing. The
  // fallbacks belong to serve_page.
  EXPECT_FALSE(find_page(table, "/Index.html"));
  EXPECT_FALSE(find_page(table, "index.html"));
}

// Which page each address gets: exact keys, the trailing "/", query and
// fragment, percent-encoding, both separators, and the fallbacks.
TEST(PageTable, ThePageServerFollowsThePathRulesAndFallbacks) {
  // Each HTML page has its own title, so the body of an answer tells which page was chosen. The
  // other entries test the content type by suffix.
  pelmo_test::TestPages pages({{"/index.html", "<!doctype html><title>connect</title>"},
                               {"/tools.html", "<!doctype html><title>tools</title>"},
                               {"/docs/index.html", "<!doctype html><title>docs</title>"},
                               {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
                               {"/notes.txt", "plain words"},
                               {"/raw", "no suffix"}});
  auto table = pages.table();
  // `rest` is what follows the origin, and `title_or_body` is a piece of text that must occur
  // somewhere in the body, not the whole of it.
  struct Case {
    const char* rest;
    const char* title_or_body;
    const char* type;
  } cases[] = {
      {"/index.html", "connect", "text/html"},
      {"/tools.html", "tools", "text/html"},
      {"", "connect", "text/html"},
      {"/", "connect", "text/html"},
      {"/tools", "tools", "text/html"},                 // first fallback: + ".html"
      {"/tools.html/", "tools", "text/html"},           // one trailing "/" dropped
      {"/tools/", "tools", "text/html"},
      {"/docs", "docs", "text/html"},                   // second fallback: + "/index.html"
      {"/docs/", "docs", "text/html"},
      {"/index.html?token=abc#top", "connect", "text/html"},
      {"/index.html#frag?x", "connect", "text/html"},
      {"/too%6Cs.html", "tools", "text/html"},          // percent-decoded
      {"/%74ools", "tools", "text/html"},
      {"/\\tools.html", "tools", "text/html"},          // "\" separates too
      {"//docs\\\\index.html", "docs", "text/html"},    // empty parts fall away
      {"/Index.html", "connect", "text/html"},          // case matters: last fallback
      {"/a/b/c/d/e.html", "connect", "text/html"},      // names no page, however deep
      {"/nothing", "connect", "text/html"},
      {"/%ZZ", "connect", "text/html"},                 // a bad escape stays as it is
      {"/%FF%FE", "connect", "text/html"},              // not UTF-8: U+FFFD, then no page
      {"/logo.svg", "<svg", "image/svg+xml"},
      {"/notes.txt", "plain words", "text/plain"},
      {"/raw", "no suffix", "text/html"},               // no suffix: HTML
  };
  for (const Case& c : cases) {
    // For "/tools/" the trailing slash goes, "/tools" is not a key, and "/tools.html" is found by
    // the first fallback. For "/nothing" each step fails until the connect page answers, so an
    // unknown address still gets status 200 and not 404.
    auto answer = serve_page(table, at_origin(c.rest));
    EXPECT_EQ(answer.status, 200) << c.rest;
    EXPECT_EQ(answer.content_type, c.type) << c.rest;
    EXPECT_NE(answer.body.find(c.title_or_body), std::string::npos) << c.rest << ": " << answer.body;
  }
}

TEST(PageTable, PathsAreReadAsTheServerDoes) {
  using pelmo_desktop::page_key;
  using pelmo_desktop::page_path;
  // An address with no path and one with just "/" both name the connect page, without a leading
  // "/".
  EXPECT_EQ(page_path(at_origin("")), "index.html");
  EXPECT_EQ(page_path(at_origin("/")), "index.html");
  EXPECT_EQ(page_path(at_origin("/a/b/")), "a/b");
  // Decoding turns %2F into a real separator, so the result cannot be told from that of a plain
  // /a/b.
  EXPECT_EQ(page_path(at_origin("/a%2Fb")), "a/b");
  // The single byte FF is not valid UTF-8. It becomes U+FFFD, whose UTF-8 form is the three bytes
  // EF BF BD.
  EXPECT_EQ(page_path(at_origin("/%FF")), "\xEF\xBF\xBD");
  // The path ends at the "?", so the slash inside the query plays no part.
  EXPECT_EQ(page_path(at_origin("/x?y=/z#w")), "x");
  // page_key turns a path into a table key: both separators split it, empty parts vanish, and
  // exactly one "/" leads. A path that is already a key comes back unchanged, as the next check
  // shows.
  EXPECT_EQ(page_key("a\\b//c"), "/a/b/c");
  EXPECT_EQ(page_key("/index.html"), "/index.html");
}

TEST(PageTable, ABrokenStoredPageCountsAsAbsent) {
  pelmo_test::TestPages pages(Pages{{"/index.html", "<!doctype html><p>connect</p>"}});
  // Adds an entry that is in the table but cannot be turned back into a page.
  pages.add_broken("/tools.html");
  auto table = pages.table();
  EXPECT_FALSE(find_page(table, "/tools.html"));
  // A broken page must not end in an error answer while the connect page is usable: the server
  // goes on through its fallbacks and ends at /index.html.
  auto answer = serve_page(table, at_origin("/tools.html"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("connect"), std::string::npos);
}

TEST(PageTable, WithoutAUsableConnectPageTheServerAnswers500) {
  // /tools.html is intact here, yet it is no help to the addresses below: "/Tools.html" differs in
  // case, and the last fallback is always the connect page.
  pelmo_test::TestPages broken(Pages{{"/tools.html", "<!doctype html><p>tools</p>"}});
  broken.add_broken("/index.html");
  for (const char* rest : {"/nothing/here", "", "/Tools.html"}) {
    auto answer = serve_page(broken.table(), at_origin(rest));
    EXPECT_EQ(answer.status, 500) << rest;
    EXPECT_EQ(answer.content_type, "text/plain");
    // The message carries the path as page_path reads it, so an empty address is reported as
    // index.html.
    EXPECT_EQ(answer.body, "asset not found: " + pelmo_desktop::page_path(at_origin(rest)));
  }
  // Spelled out in full, because the check in the loop builds its expected text with page_path and
  // would not notice a mistake made there.
  EXPECT_EQ(serve_page(broken.table(), at_origin("/nothing/here")).body, "asset not found: nothing/here");
  // A table with no entries behaves like one with a broken connect page.
  pelmo_test::TestPages empty(Pages{});
  EXPECT_EQ(serve_page(empty.table(), at_origin("/")).body, "asset not found: index.html");
}

}  // namespace
