/*
 * Turns capability definitions into compiled grants per command and decides each command call
 * against them. A capability is parsed from JSON, its permissions are resolved to command names,
 * and each name is paired with grants that hold label patterns and a page scope. build_grant_table
 * collects these for the capabilities known at the start, and PermissionAuthority takes over the
 * table and lets add_capability extend it under its lock. admit reads that table under the same
 * lock, looking at denials before allowances.
 */
#include "commands/grants.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "json/bind.h"
#include "window/address.h"

namespace pelmo_core::json {

// Binds the JSON keys to the members for json::read in parse_capability. Only the identifier and
// the permissions are required. The specialisation has to stand in this namespace and before the
// first read of a Capability.
template <>
struct Record<pelmo_desktop::Capability> {
  using C = pelmo_desktop::Capability;
  static constexpr std::string_view name = "Capability";
  static constexpr auto fields = std::tuple{
      required("identifier", &C::identifier), optional("description", &C::description),
      optional("local", &C::local),           optional("windows", &C::windows),
      optional("webviews", &C::webviews),     optional("remote_urls", &C::remote_urls),
      required("permissions", &C::permissions)};
};

}  // namespace pelmo_core::json

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

// Stops at the first text that does not compile and returns its error. An empty list gives an
// empty vector, which any_matches never matches.
std::expected<std::vector<GlobPattern>, std::string> compile_all(const std::vector<std::string>& texts) {
  std::vector<GlobPattern> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto pattern = GlobPattern::compile(text);
    if (!pattern) return std::unexpected(pattern.error());
    out.push_back(std::move(*pattern));
  }
  return out;
}

// False for an empty pattern list, so a grant with neither window nor web-view patterns selects no
// caller.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

// The calling page as the grants see it.
struct Page {
  // An empty address keeps a page that is not the shell's own out of every remote grant.
  std::optional<Url> address;  // none when the caller's address does not parse
  bool own = false;
};

// The two scopes do not overlap: an own page is never covered by a remote pattern, even one its
// address would match, and an own-page grant covers no remote page. Past the first test the remote
// pattern is known to exist, so it can be dereferenced.
bool covers(const WindowGrant& grant, const Page& page) {
  if (grant.pages.is_own()) return page.own;
  return !page.own && page.address && grant.pages.remote->matches(*page.address);
}

// One matching label is enough. With windows {"main"} and no web-view patterns, a web view
// labelled "side" inside window "main" is selected.
bool selects(const WindowGrant& grant, const window::Caller& caller, const Page& page) {
  return covers(grant, page) &&
         (any_matches(grant.webviews, caller.webview_label) || any_matches(grant.windows, caller.window_label));
}

// Collects the full names from both the allowed and the denied lists, in the form callers use.
// admit consults the set only to choose between the two refusal texts; membership grants nothing.
std::set<std::string, std::less<>> known_commands(const ManifestTable& manifests) {
  std::set<std::string, std::less<>> out;
  for (const auto& [key, manifest] : manifests) {
    for (const auto& [id, permission] : manifest.permissions) {
      for (const auto& c : permission.allowed) out.insert(manifest.command_name(c));
      for (const auto& c : permission.denied) out.insert(manifest.command_name(c));
    }
  }
  return out;
}

// Adds behind what the table already holds for a command, so grants of several capabilities add up
// and none replaces another. A command with an empty grant list still gets its entry.
void append(std::map<std::string, std::vector<WindowGrant>>& table,
            std::vector<std::pair<std::string, std::vector<WindowGrant>>> grants) {
  for (auto& [command, list] : grants) {
    auto& into = table[command];
    std::move(list.begin(), list.end(), std::back_inserter(into));
  }
}

}  // namespace

// Produces one token per plain character, wildcard or whole set: "a[0-9]*" becomes a literal, a
// set with one range and an Any. Nothing escapes a wildcard except a set, so "[*]" stands for a
// star itself.
std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
  GlobPattern out;
  out.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    Token token;
    switch (text[i]) {
      case '*':
        token.kind = Token::Kind::Any;
        break;
      case '?':
        token.kind = Token::Kind::One;
        break;
      case '[': {
        token.kind = Token::Kind::Set;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '!') {
          token.negated = true;
          ++j;
        }
        // Remembers where the members begin, so that "[]]" is a set holding "]", while "[]" runs
        // off the end and is refused as unclosed.
        const std::size_t first = j;
        // A "]" right after the opening (or after "!") is a member, not the end.
        while (j < text.size() && (text[j] != ']' || j == first)) {
          // A hyphen forms a range only when a character other than "]" follows it. "[a-z]" is one
          // range, whereas "[a-]" holds the two members "a" and "-".
          if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
            if (text[j + 2] < text[j])
              return std::unexpected(
                  fmt::format("invalid pattern {}: range {}-{} is reversed", text, text[j], text[j + 2]));
            token.ranges.emplace_back(text[j], text[j + 2]);
            j += 3;
          } else {
            // A single member is stored as a range of one, so matching has one kind of entry to
            // test.
            token.ranges.emplace_back(text[j], text[j]);
            ++j;
          }
        }
        if (j >= text.size()) return std::unexpected(fmt::format("invalid pattern {}: unclosed character set", text));
        // Leaves i on the closing "]"; the loop's own increment then steps past it.
        i = j;
        break;
      }
      default:
        token.literal = text[i];
        break;
    }
    out.tokens_.push_back(std::move(token));
  }
  return out;
}

bool GlobPattern::matches(std::string_view label) const { return matches_from(0, label); }

// Walks tokens and text together, and recurses only at a star. For "a*c" on "abc", "a" is
// consumed, then the star tries the tails "bc" and "c"; the second fits the remaining token and
// the match succeeds.
bool GlobPattern::matches_from(std::size_t token, std::string_view rest) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    if (t.kind == Token::Kind::Any) {
      // The bound includes the full length, so a star can also take everything or nothing: "main*"
      // matches "main".
      for (std::size_t skip = 0; skip <= rest.size(); ++skip)
        if (matches_from(token + 1, rest.substr(skip))) return true;
      // The recursive calls have already tried the remaining tokens against each possible tail, so
      // there is nothing left to continue with here.
      return false;
    }
    // Every token but a star needs a character to consume.
    if (rest.empty()) return false;
    const char c = rest.front();
    switch (t.kind) {
      case Token::Kind::Literal:
        if (c != t.literal) return false;
        break;
      case Token::Kind::Set: {
        const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                    [c](const auto& r) { return c >= r.first && c <= r.second; });
        // Refuses a member of a negated set as well as a non-member of a plain one.
        if (in == t.negated) return false;
        break;
      }
      case Token::Kind::One:
      // Unreachable, as stars are handled before the switch; listed so that the switch names each
      // kind.
      case Token::Kind::Any:
        break;
    }
    rest.remove_prefix(1);
  }
  // Text left over after the last token is a mismatch: "main" does not match "main2".
  return rest.empty();
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid URL pattern {}: {}", text, why));
  };
  const auto authority = text.find("://");
  if (authority == std::string_view::npos) return invalid("no origin");
  // The search starts behind "://", whose own slashes would otherwise be taken for the start of
  // the path.
  const auto path_start = text.find('/', authority + 3);
  if (path_start == std::string_view::npos) return invalid("no path");
  auto origin = parse_url(text.substr(0, path_start));
  if (!origin) return invalid(origin.error());
  // An origin of a scheme that is not http's kind (the own pages') parses
  // with an empty path, one of http's kind with "/".
  if (!origin->has_host() || !origin->username.empty() || !origin->password.empty() ||
      (origin->path != "/" && !origin->path.empty()) || origin->query || origin->fragment)
    return invalid("not an origin");

  UrlPattern out;
  out.text_ = std::string(text);
  std::string_view path = text.substr(path_start);
  // Takes off one star only. In "/a**" or "/a*b" a star remains, and the check below refuses the
  // pattern.
  if (path.ends_with('*')) {
    out.path_prefix_ = true;
    path.remove_suffix(1);
  }
  if (path.find_first_of("*?#:(){}+\\") != std::string_view::npos) return invalid("unsupported path");
  out.path_ = std::string(path);
  out.origin_ = std::move(*origin);
  return out;
}

// Scheme, host and port must all be equal, so a pattern for http does not cover the same host
// under https.
bool UrlPattern::matches(const Url& address) const {
  if (address.scheme != origin_.scheme || address.host != origin_.host || address.ipv6 != origin_.ipv6 ||
      address.port != origin_.port)
    return false;
  return path_prefix_ ? address.path.starts_with(path_) : address.path == path_;
}

// Checks the JSON shape only. Unknown permissions and bad patterns come to light later, in
// resolve_capability.
pelmo_core::Result<Capability> parse_capability(std::string_view capability_json) {
  auto capability = json::read<Capability>(capability_json);
  if (!capability) return pelmo_core::fail(capability.error().to_error().context("capability"));
  return std::move(*capability);
}

// Touches no table and returns everything or an error, which lets add_capability refuse a
// capability without having to undo anything.
std::expected<CapabilityGrants, std::string> resolve_capability(const ManifestTable& manifests,
                                                                const Capability& capability) {
  auto commands = resolve_permissions(manifests, capability.permissions);
  if (!commands) return std::unexpected(commands.error());

  // Compiled per grant, as each grant holds its own patterns.
  auto grants_of = [&]() -> std::expected<std::vector<WindowGrant>, std::string> {
    std::vector<WindowGrant> out;
    auto windows = compile_all(capability.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_all(capability.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    // The pattern lists are copied, not moved, because the remote grants below need them again.
    if (capability.local) out.push_back(WindowGrant{std::nullopt, *windows, *webviews, PageScope{}});
    // A local capability with two remote patterns thus yields three grants for each command. One
    // that is not local and lists no remote pattern yields an empty list, which in the allowed
    // table admits nobody.
    for (const auto& remote : capability.remote_urls) {
      auto pattern = UrlPattern::compile(remote);
      if (!pattern) return std::unexpected(pattern.error());
      out.push_back(WindowGrant{std::nullopt, *windows, *webviews, PageScope{std::move(*pattern)}});
    }
    return out;
  };

  CapabilityGrants out;
  // Allowed and denied commands get grants built the same way; only the destination differs.
  for (auto [names, into] : {std::pair{&commands->allowed, &out.allowed}, std::pair{&commands->denied, &out.denied}}) {
    for (const auto& command : *names) {
      auto grants = grants_of();
      if (!grants) return std::unexpected(grants.error());
      into->emplace_back(command, std::move(*grants));
    }
  }
  return out;
}

// Fails as a whole at the first capability that does not resolve, and names it in the error.
pelmo_core::Result<GrantTable> build_grant_table(const ManifestTable& manifests,
                                                 const std::vector<Capability>& capabilities) {
  GrantTable table;
  for (const auto& capability : capabilities) {
    auto grants = resolve_capability(manifests, capability);
    if (!grants) return pelmo_core::fail(fmt::format("capability {}: {}", capability.identifier, grants.error()));
    append(table.allowed, std::move(grants->allowed));
    append(table.denied, std::move(grants->denied));
  }
  // With this set, admit also checks commands without the "plugin:" prefix; otherwise it would let
  // them all through.
  table.check_app_commands = true;
  return table;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

// The known commands are built from the member manifests_, since the parameter has been moved from
// by then. This relies on manifests_ being declared before known_commands_.
PermissionAuthority::PermissionAuthority(ManifestTable manifests, GrantTable table)
    : manifests_(std::move(manifests)), known_commands_(known_commands(manifests_)), table_(std::move(table)) {}

// A matching denial ends the decision, whatever the allowed grants say. Without one, at least one
// allowed grant must fit both the page and a label.
std::expected<void, std::string> PermissionAuthority::admit(const window::Caller& caller,
                                                            std::string_view command) const {
  Page page;
  page.own = window::is_own_page(caller.url);
  if (auto address = parse_url(caller.url)) page.address = std::move(*address);
  // Taken after the address has been parsed, so the lock is held only while the table is read.
  std::lock_guard hold(lock_);
  if (!table_.check_app_commands && !command.starts_with("plugin:")) return {};
  // A denial is tested with covers, not selects: its label patterns are ignored, and it refuses
  // the command in every window showing a page it covers.
  if (const auto denied = table_.denied.find(std::string(command)); denied != table_.denied.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(),
                    [&](const WindowGrant& g) { return covers(g, page); }))
      return std::unexpected(not_allowed_text(command));
  }
  const auto allowed = table_.allowed.find(std::string(command));
  if (allowed == table_.allowed.end()) {
    // A command that is only denied, or that nobody was granted, is still known and gets the "not
    // allowed" text.
    if (!known_commands_.contains(command)) return std::unexpected(not_found_text(command));
    return std::unexpected(not_allowed_text(command));
  }
  if (std::none_of(allowed->second.begin(), allowed->second.end(),
                   [&](const WindowGrant& g) { return selects(g, caller, page); }))
    return std::unexpected(not_allowed_text(command));
  return {};
}

// The callable reads the live table at each call, so capabilities added later take effect without
// fetching a new one.
window::Admission PermissionAuthority::admission() const {
  return [this](const window::Caller& caller, std::string_view command) { return admit(caller, command); };
}

std::expected<void, std::string> PermissionAuthority::add_capability(const Capability& capability) {
  // Resolved before locking, as this needs only the constant manifests. Calls being admitted
  // meanwhile do not wait for the patterns to compile.
  auto grants = resolve_capability(manifests_, capability);
  if (!grants) return std::unexpected(grants.error());
  std::lock_guard hold(lock_);
  // The insertion is also the duplicate test. It comes after resolving, so a capability that
  // failed can be added again under the same identifier once corrected. Identifiers given to
  // build_grant_table are not in this set.
  if (!runtime_ids_.insert(capability.identifier).second)
    return std::unexpected(fmt::format("capability {} already exists", capability.identifier));
  // Both appends happen under one lock, so admit never sees the new allowances without their
  // denials.
  append(table_.allowed, std::move(grants->allowed));
  append(table_.denied, std::move(grants->denied));
  return {};
}

GrantTable PermissionAuthority::grants() const {
  // Held until the copy has been made, so the result is one consistent state.
  std::lock_guard hold(lock_);
  return table_;
}

}  // namespace pelmo_desktop
