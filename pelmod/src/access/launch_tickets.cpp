/*
 * Issues and redeems single-use launch tickets. request_launch picks an account through
 * launch_choice, keeps a LaunchTicket in memory under the digest of a random text, and sends that
 * text to the caller. redeem_launch takes the entry out by digest, checks caller and expiry, then
 * reads the device and account afresh from the store and opens the password for the grant. The
 * ticket holds an account's id and no secret, so edits made between the two calls take effect. The
 * ticket table and the store have separate locks, and neither function holds both at once.
 */
#include "access/launch_tickets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "guard/audit.h"
#include "access/launch_choice.h"
#include "access/requests.h"
#include "access/account_answers.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "auth/digest.h"
#include "auth/role.h"
#include "auth/tokens.h"
#include "json/bind.h"
#include "store/credentials_audit.h"
#include "store/devices_maps.h"
#include "base/text.h"
#include "vault/binding.h"
#include "base/wipe.h"

namespace pelmod::access {
namespace {

// The answer of a launch request: the ticket, once, and what it will launch with.
struct IssuedTicket {
  // Views the text held by request_launch, which may be wiped only after this object has been
  // written.
  std::string_view ticket;
  std::int64_t expires_in = 0;
  const pelmo_core::store::DeviceCredential* chosen = nullptr;
  const std::optional<std::string>* note = nullptr;
};

}  // namespace
}  // namespace pelmod::access

template <>
struct pelmo_core::json::Record<pelmod::access::IssuedTicket> {
  using R = pelmod::access::IssuedTicket;
  static constexpr std::string_view name = "IssuedTicket";
  static constexpr auto fields = std::tuple{
      required("ticket", &R::ticket),
      required("expires_in", &R::expires_in),
      computed("access", [](const R& r) { return r.chosen ? &r.chosen->access : nullptr; }),
      computed("kind", [](const R& r) { return r.chosen ? &r.chosen->kind : nullptr; }),
      required("note", &R::note)};
};

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

// Written as lower-case hex, 32 bytes make a ticket text of 64 characters.
constexpr std::size_t kTicketBytes = 32;
constexpr std::string_view kNoAccount = "no saved account";

std::unexpected<api::ApiError> tickets_poisoned() { return api::refuse(500, "launch tickets lock poisoned"); }

std::string device_target(const store::Device& device) {
  return fmt::format("device {} ({}, {})", device.id, quote_unless_plain(device.name),
                     pelmo_core::net::to_string(device.address));
}

std::string launch_detail(std::string_view purpose, std::string_view account_words, auth::Role role) {
  return fmt::format("{}, {}, role {}", purpose, account_words, auth::role_name(role));
}

// Audit words naming the account by its scope: a full routeros account with id 7, scope kind map
// and scope id 3 gives "full account (routeros, #7 on map 3)". The redemption's words name the
// user instead.
std::string words_at_issue(const std::optional<store::DeviceCredential>& chosen) {
  if (!chosen) return std::string(kNoAccount);
  return fmt::format("{} account ({}, #{} on {} {})", chosen->access, chosen->kind, chosen->id, chosen->scope_kind,
                     chosen->scope_id);
}

std::string words_at_redemption(const store::DeviceCredential& row) {
  return fmt::format("{} account ({}, #{}, user {})", row.access, row.kind, row.id, quote_unless_plain(row.username));
}

// The same caller as the issuer: the same account, admitted the same way
// (for a session or an API token, through the very same one).
bool issued_to(const LaunchTicket& ticket, const auth::Principal& caller) {
  // The role is not compared here: a caller whose role changed since the issue passes, and
  // grant_account then tests the current role against the account.
  return ticket.user_id == caller.user_id && ticket.via == caller.via;
}

// Holds copies, so it stays usable after choose has released the store lock.
struct Issue {
  store::Device device;
  LaunchChoice choice;
};

api::Checked<Issue> choose(const server::AppState& state, const auth::Principal& caller,
                           const LaunchRequest& body) {
  // The device and the accounts are read under one lock. The device comes first, so an unknown id
  // ends in the device error and not in a note about missing accounts.
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto read = store::get_device(**db, body.device_id);
  if (!read) return std::unexpected(api::store_error(read.error()));
  auto device = api::device_or_404(std::move(*read), body.device_id);
  if (!device) return std::unexpected(device.error());
  auto choice = launch_choice(**db, caller.role, body.device_id, body.purpose, state.access->vault.has_value());
  if (!choice) return std::unexpected(choice.error());
  return Issue{std::move(*device), std::move(*choice)};
}

// The ticket kept by `digest`, taken out of the table; none when there is none.
std::optional<std::optional<LaunchTicket>> take_ticket(AccessState& access, const std::string& digest) {
  auto tickets = access.tickets.lock();
  // The outer optional is empty when the lock could not be taken; an empty inner one means no
  // ticket has this digest. Callers must test the outer one first.
  if (!tickets) return std::nullopt;
  auto found = (*tickets)->find(digest);
  if (found == (*tickets)->end()) return std::optional<LaunchTicket>();
  // Moved out before the erase destroys the entry. Finding and erasing under the same lock makes a
  // ticket single-use: of two simultaneous redemptions, one gets it and the other finds nothing.
  LaunchTicket ticket = std::move(found->second);
  (*tickets)->erase(found);
  return std::optional<LaunchTicket>(std::move(ticket));
}

// The saved account of the ticket as it is now, opened for the caller.
api::Checked<void> grant_account(store::Connection& db, const server::AppState& state,
                                 const auth::Principal& caller, std::int64_t credential_id, LaunchGrant& grant,
                                 std::string& account_words) {
  // Reads by the id fixed at issue and makes no new choice, so a better-placed account added since
  // is ignored, while a changed user name or password is picked up. The caller must hold the store
  // lock and have set grant.device_id, which the refusal record uses.
  auto read = store::auth::get_device_credential(db, credential_id);
  if (!read) return std::unexpected(api::store_error(read.error()));
  auto row = api::credential_or_409(std::move(*read));
  if (!row) return std::unexpected(row.error());
  // Repeats the test of the issue, since the caller's role may have been lowered while the ticket
  // waited. It precedes the vault check, so a refused role gets 403 and an audit record even when
  // the vault is closed.
  if (!role_may_use(caller.role, row->access)) {
    audit_locked(db, caller, "launch.refused", fmt::format("device {}", grant.device_id),
                 fmt::format("{} account no longer allowed for role {}", row->access, auth::role_name(caller.role)));
    return std::unexpected(api::ApiError(403, "Your role no longer allows this account."));
  }
  auto vault = api::vault_or_503(state.access->vault);
  if (!vault) return std::unexpected(vault.error());
  auto secret = (*vault)->unseal(vault::CredentialBinding::for_row(*row), row->secret_enc);
  if (!secret) return std::unexpected(api::ApiError::internal(secret.error()));
  // The account fields are filled after the secret has opened, so a failure leaves the grant
  // without a partial account.
  grant.access = row->access;
  grant.kind = row->kind;
  grant.username = row->username;
  grant.password = std::move(*secret);
  account_words = words_at_redemption(*row);
  return {};
}

}  // namespace

api::Checked<api::Response> request_launch(const server::AppState& state, const api::Request& request, const MonoNow& now) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto body = api::json_body<LaunchRequest>(request);
  if (!body) return std::unexpected(body.error());
  // Refused before the store is locked or a ticket is drawn.
  if (!is_launch_purpose(body->purpose)) return api::refuse(400, "The purpose is winbox or web.");
  auto issue = choose(state, *caller, *body);
  if (!issue) return std::unexpected(issue.error());

  auto bytes = auth::secure_random<kTicketBytes>();
  if (!bytes) return std::unexpected(api::ApiError::internal(bytes.error()));
  std::string ticket = auth::hex_lower(*bytes);
  // The raw bytes are equivalent to the ticket text, so they are cleared as soon as the hex form
  // exists.
  pelmo_core::wipe(std::span<std::uint8_t>(*bytes));
  const std::optional<store::DeviceCredential>& chosen = issue->choice.credential;
  {
    auto tickets = state.access->tickets.lock();
    if (!tickets) {
      pelmo_core::wipe(ticket);
      return tickets_poisoned();
    }
    // One clock reading serves both the sweep and the new expiry. The sweep here is what clears
    // out tickets nobody redeemed, so the table shrinks when the next launch is requested, not on
    // a timer.
    const auto at = now();
    std::erase_if(**tickets, [at](const auto& kept) { return kept.second.expires <= at; });
    (**tickets)[auth::token_digest(ticket)] = LaunchTicket{
        chosen ? std::optional<std::int64_t>(chosen->id) : std::nullopt,
        caller->via,
        caller->user_id,
        body->device_id,
        body->purpose,
        at + kTicketLife,
    };
  }
  // Runs after the ticket lock is released. The record names the device, purpose, account and
  // role, but not the ticket.
  audit(state, *caller, "launch.requested", device_target(issue->device),
        launch_detail(body->purpose, words_at_issue(chosen), caller->role));

  // Room for all of it at once: a buffer that grew would leave the ticket behind in the one it outgrew.
  std::string answer;
  answer.reserve(512 + 6 * (ticket.size() + (chosen ? chosen->access.size() + chosen->kind.size() : 0) +
                            (issue->choice.note ? issue->choice.note->size() : 0)));
  pelmo_core::json::Writer w(answer);
  pelmo_core::json::write(w, IssuedTicket{ticket, kTicketLife.count(), chosen ? &*chosen : nullptr, &issue->choice.note});
  // Must follow the write above, which reads the ticket through a view.
  pelmo_core::wipe(ticket);
  api::Response issued = api::Response::json(200, std::move(answer));
  issued.secret = true;
  issued.with_header("cache-control", "no-store");
  return issued;
}

api::Checked<api::Response> redeem_launch(const server::AppState& state, const api::Request& request, const MonoNow& now) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto body = api::json_body<Redeem>(request);
  if (!body) return std::unexpected(body.error());
  // Trimmed first, so blanks around a pasted ticket do not change its digest. From here on the
  // ticket is spent: a wrong caller, an expired ticket, a missing device or a closed vault each
  // end the request without putting it back, and the launch must be requested again.
  auto taken = take_ticket(*state.access, auth::token_digest(pelmo_core::text::trim(body->ticket)));
  pelmo_core::wipe(body->ticket);
  if (!taken) return tickets_poisoned();
  if (!*taken) return api::refuse(404, "This launch ticket is unknown, used or expired. Try the launch again.");
  const LaunchTicket& ticket = **taken;
  if (!issued_to(ticket, *caller)) {
    audit(state, *caller, "launch.refused", fmt::format("device {}", ticket.device_id),
          "a ticket issued to another caller");
    return api::refuse(403, "This launch ticket was issued to someone else.");
  }
  if (now() > ticket.expires) return api::refuse(410, "This launch ticket expired. Try the launch again.");

  // Held to the end of the function, so the device, the account and the audit record belong to one
  // locked pass; hence audit_locked on this connection below.
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto read = store::get_device(**db, ticket.device_id);
  if (!read) return std::unexpected(api::store_error(read.error()));
  auto device = api::device_or_404(std::move(*read), ticket.device_id);
  if (!device) return std::unexpected(device.error());

  LaunchGrant grant;
  // Name and address come from the row just read, so a device renamed or moved since the issue is
  // launched as it is now.
  grant.device_id = device->id;
  grant.name = device->name;
  grant.address = device->address;
  grant.purpose = ticket.purpose;
  std::string account_words(kNoAccount);
  // A ticket issued without an account stays so: the grant carries no user name or password, and
  // the audit record says "no saved account".
  if (ticket.credential_id) {
    if (auto granted = grant_account(**db, state, *caller, *ticket.credential_id, grant, account_words); !granted) {
      return std::unexpected(granted.error());
    }
  }
  // Reached only when the grant is complete; failed redemptions return earlier and leave no
  // "launch.redeemed" record.
  audit_locked(**db, *caller, "launch.redeemed", device_target(*device),
               launch_detail(ticket.purpose, account_words, caller->role));
  return launch_kit_answer({{"cache-control", "no-store"}}, grant);
}

}  // namespace pelmod::access
