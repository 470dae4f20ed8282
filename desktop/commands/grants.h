#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "commands/permissions.h"
#include "common/url.h"
#include "window/command_call.h"

namespace pelmo_desktop {

// A label pattern, compiled once: "*" any run of characters, "?" one
// character, "[abc]", "[a-z]" one of a set, "[!...]" one not in it; every
// other character stands for itself. Matches the whole label, case-sensitively.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { Literal, One, Any, Set };
    Kind kind = Kind::Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // inclusive
  };
  bool matches_from(std::size_t token, std::string_view rest) const;

  std::string text_;
  std::vector<Token> tokens_;
};

// The address pattern of a remote grant, compiled once: an origin followed by
// a path, where a path that ends in "*" covers every path that begins with
// what comes before it ("http://127.0.0.1:4178/*"). Query and fragment of an
// address play no part. The origin is normalised as the URL parser gives it
// (host lower-cased, default port dropped), so it compares as origins do.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);
  bool matches(const Url& address) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Url origin_;
  std::string path_;  // without the trailing "*"
  bool path_prefix_ = false;
};

// Which pages a grant covers: the shell's own, or remote ones whose address
// matches the pattern.
struct PageScope {
  std::optional<UrlPattern> remote;  // none: the shell's own pages
  bool is_own() const { return !remote.has_value(); }
};

// One window group's grant of one command.
struct WindowGrant {
  std::optional<std::uint64_t> scope;  // key into command_scopes
  std::vector<GlobPattern> windows;    // window label patterns
  std::vector<GlobPattern> webviews;   // web-view label patterns
  PageScope pages;
};

// Who may call which command. Only grows.
struct GrantTable {
  std::map<std::string, std::vector<WindowGrant>> allowed;  // command -> grants, in ascending byte order
  std::map<std::string, std::vector<WindowGrant>> denied;
  std::map<std::uint64_t, std::vector<pelmo_core::json::Value>> command_scopes;
  std::map<std::string, std::vector<pelmo_core::json::Value>> global_scopes;
  bool check_app_commands = true;  // the shell's own commands are checked as the modules' are
};

// A grant definition: which windows and pages get which permissions.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;  // covers the shell's own pages
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> webviews;     // label patterns
  std::vector<std::string> remote_urls;  // address patterns of the remote pages it covers
  std::vector<std::string> permissions;  // references into the manifests
};

// A capability file of desktop/app/capabilities.
pelmo_core::Result<Capability> parse_capability(std::string_view capability_json);

// The grants a capability comes to, per command in the order its permissions
// name them: one grant for the own pages (when `local`), then one for each
// remote address pattern. Every pattern is compiled here.
struct CapabilityGrants {
  std::vector<std::pair<std::string, std::vector<WindowGrant>>> allowed;
  std::vector<std::pair<std::string, std::vector<WindowGrant>>> denied;
};
std::expected<CapabilityGrants, std::string> resolve_capability(const ManifestTable& manifests,
                                                                const Capability& capability);

// The table that the static capabilities resolve to, each appended in turn.
pelmo_core::Result<GrantTable> build_grant_table(const ManifestTable& manifests,
                                                 const std::vector<Capability>& capabilities);

// The refusal texts of the admission check.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"

// Decides every command call and takes the run-time grants. Owns the
// manifests and the table; one lock guards the table. Thread-safe.
class PermissionAuthority {
 public:
  PermissionAuthority(ManifestTable manifests, GrantTable table);
  PermissionAuthority(const PermissionAuthority&) = delete;
  PermissionAuthority& operator=(const PermissionAuthority&) = delete;

  // Nothing when a grant admits the call, else the text the page gets: a
  // command that no manifest knows is "not found", a known one without a
  // grant for this window and page "not allowed by ACL".
  std::expected<void, std::string> admit(const window::Caller& caller, std::string_view command) const;

  // admit() as the window layer calls it. The authority must outlive it.
  window::Admission admission() const;

  // Appends the grants of a run-time capability. Refused, with nothing
  // appended, when one of its permissions or patterns does not resolve or its
  // identifier was added before.
  std::expected<void, std::string> add_capability(const Capability& capability);

  // A copy of the table as it is now.
  GrantTable grants() const;
  const ManifestTable& manifests() const { return manifests_; }

 private:
  const ManifestTable manifests_;
  const std::set<std::string, std::less<>> known_commands_;  // every command a manifest names
  mutable std::mutex lock_;
  GrantTable table_;                   // guarded by lock_
  std::set<std::string> runtime_ids_;  // guarded by lock_
};

}  // namespace pelmo_desktop
