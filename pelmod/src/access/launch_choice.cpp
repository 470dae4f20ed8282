/*
 * Decides which saved account, if any, a launch signs in with, by walking nested preferences: the
 * kinds of the purpose, then the accesses of the role, then the scope search inside
 * DeviceAccounts. launch_choice does this on a connection its caller has locked, and hands back a
 * copy of the winning record or a note. launch_options runs it for both purposes under one store
 * lock and writes the JSON once that lock is released; user names and sealed secrets stay out of
 * its answer.
 */
#include "access/launch_choice.h"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "access/credentials.h"
#include "access/requests.h"
#include "frame/extract.h"
#include "json/bind.h"

namespace pelmod::access {
namespace {

// What a launch of one purpose would use: the account's access, and the note.
struct PurposeChoice {
  std::string_view purpose;
  // Not owned: the LaunchChoice must outlive this object and stay at its address until the JSON is
  // written.
  const LaunchChoice* choice = nullptr;
};

}  // namespace
}  // namespace pelmod::access

template <>
struct pelmo_core::json::Record<pelmod::access::PurposeChoice> {
  using R = pelmod::access::PurposeChoice;
  static constexpr std::string_view name = "PurposeChoice";
  static constexpr auto fields = std::tuple{
      required("purpose", &R::purpose),
      computed("access",
               [](const R& r) {
                 return r.choice->credential ? std::optional<std::string_view>(r.choice->credential->access)
                                             : std::nullopt;
               }),
      computed("note", [](const R& r) { return &r.choice->note; })};
};

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

struct Purpose {
  std::string_view name;
  std::string_view tool;  // begins the notes' second sentence
  std::span<const std::string_view> kinds;
};

constexpr std::string_view kWinboxKinds[] = {"routeros"};
// The order is the preference: an account of kind web is tried under each access the role has
// before any routeros account is considered.
constexpr std::string_view kWebKinds[] = {"web", "routeros"};
// In the order the options answer them.
constexpr Purpose kPurposes[] = {
    {"winbox", "WinBox", kWinboxKinds},
    {"web", "The browser", kWebKinds},
};

constexpr std::string_view kAdminAccesses[] = {"full", "read"};
constexpr std::string_view kViewerAccesses[] = {"read"};

// The spans view static arrays, so they stay valid after the call, and iterators from two calls
// for the same role can be compared, as role_may_use does.
std::span<const std::string_view> accesses_of(auth::Role role) {
  return role == auth::Role::Admin ? std::span<const std::string_view>(kAdminAccesses)
                                   : std::span<const std::string_view>(kViewerAccesses);
}

const Purpose* purpose_named(std::string_view name) {
  auto found = std::ranges::find(kPurposes, name, &Purpose::name);
  return found == std::end(kPurposes) ? nullptr : &*found;
}

// Why no saved account is used, when the vault is not the reason.
std::string missing_account_note(const DeviceAccounts& accounts, const Purpose& purpose, auth::Role role) {
  // Searches both accesses whatever the role. A viewer gets here after the read accounts were
  // tried and missed, so a hit means a full account that the role may not use. For an
  // administrator both were tried already, so nothing is found.
  const bool any = std::ranges::any_of(purpose.kinds, [&](std::string_view kind) {
    return accounts.find(kind, "full") || accounts.find(kind, "read");
  });
  if (any && role == auth::Role::Viewer) {
    return fmt::format("This device has no read-only account. {} opens at the login screen; an administrator can add one.",
                       purpose.tool);
  }
  return fmt::format("No account is saved for this device. {} opens at the login screen.", purpose.tool);
}

}  // namespace

bool is_launch_purpose(std::string_view purpose) { return purpose_named(purpose) != nullptr; }

bool role_may_use(auth::Role role, std::string_view access) {
  return std::ranges::find(accesses_of(role), access) != accesses_of(role).end();
}

api::Checked<LaunchChoice> launch_choice(store::Connection& connection, auth::Role role, store::Id32 device_id,
                                         std::string_view purpose_name, bool vault_open) {
  const Purpose* purpose = purpose_named(purpose_name);
  if (!purpose) return std::unexpected(api::ApiError(400, "The purpose is winbox or web."));
  auto accounts = read_device_accounts(connection, device_id);
  if (!accounts) return std::unexpected(accounts.error());
  // Kind outranks access, and access outranks nearness. Say an administrator opens the web page of
  // a device that has its own full routeros account, while its map has a read account of kind web:
  // web/full finds nothing, web/read finds the map's account, and the device's own account is
  // never reached.
  for (std::string_view kind : purpose->kinds) {
    for (std::string_view access : accesses_of(role)) {
      const store::DeviceCredential* found = accounts->find(kind, access);
      if (!found) continue;
      // Tested once an account has matched, so a device without a usable account gets the
      // missing-account note even while the vault is closed.
      if (!vault_open) {
        return LaunchChoice{std::nullopt,
                            "The server's vault is closed, so no saved account can be used. It opens at the login "
                            "screen."};
      }
      // Copies the record, because found points into the local accounts, which end with this call.
      return LaunchChoice{*found, std::nullopt};
    }
  }
  return LaunchChoice{std::nullopt, missing_account_note(*accounts, *purpose, role)};
}

api::Checked<api::Response> launch_options(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto query = scope_query(request);
  if (!query) return std::unexpected(query.error());
  if (!query->device) return std::unexpected(api::ApiError(400, "device is required"));
  std::vector<LaunchChoice> choices;
  {
    // One lock spans both purposes, so the two rows describe the same state of the store.
    auto db = api::lock_store(state);
    if (!db) return std::unexpected(db.error());
    for (const Purpose& purpose : kPurposes) {
      auto choice = launch_choice(**db, caller->role, *query->device, purpose.name, state.access->vault.has_value());
      if (!choice) return std::unexpected(choice.error());
      choices.push_back(std::move(*choice));
    }
  }
  std::vector<PurposeChoice> answers;
  answers.reserve(choices.size());
  // Addresses are taken after choices has stopped growing; taken during the loop above, they could
  // dangle when push_back reallocates. Index i fits both because choices was filled in the order
  // of kPurposes.
  for (std::size_t i = 0; i < choices.size(); ++i) answers.push_back({kPurposes[i].name, &choices[i]});
  std::string answer;
  pelmo_core::json::Writer w(answer);
  pelmo_core::json::write(w, answers);
  return api::Response::json(200, std::move(answer));
}

}  // namespace pelmod::access
