/*
 * Reports how the server is listening, whether accounts are required and the state of the vault,
 * as one JSON record built from the shared state. A part that may be missing, such as the TLS
 * address or the vault, is carried as an empty optional rather than turned into an error, so the
 * handler itself has no refusal of its own.
 */
#include "access/server_info.h"

#include <optional>
#include <string>

#include "access/account_answers.h"
#include "frame/json_answer.h"
#include "json/bind.h"
#include "json/ip_json.h"
#include "tls/material.h"
#include "version.h"

namespace pelmod::access {
namespace {

struct ServerInfo {
  pelmo_core::net::SocketAddr bind;
  std::optional<std::string> tls_bind;
  std::optional<std::string> tls_fingerprint;
  bool auth_required = false;
  bool vault_open = false;
  std::optional<std::string> vault_key_id;
  std::optional<std::string> vault_source;
  std::optional<std::string> vault_problem;
};

}  // namespace
}  // namespace pelmod::access

template <>
struct pelmo_core::json::Record<pelmod::access::ServerInfo> {
  using R = pelmod::access::ServerInfo;
  static constexpr std::string_view name = "ServerInfo";
  // The two constants are written from this description alone and have no member in the struct.
  static constexpr auto fields = std::tuple{
      constant("version", pelmod::kVersion),
      required("bind", &R::bind),
      required("tls_bind", &R::tls_bind),
      required("tls_fingerprint", &R::tls_fingerprint),
      required("auth_required", &R::auth_required),
      required("vault_open", &R::vault_open),
      required("vault_key_id", &R::vault_key_id),
      required("vault_source", &R::vault_source),
      required("vault_problem", &R::vault_problem),
      constant("configured_in", pelmod::access::kConfiguredIn)};
};

namespace pelmod::access {

api::Checked<api::Response> server_info(const server::AppState& state, const api::Request&) {
  const AccessState& access = *state.access;
  std::optional<std::string> tls_bind;
  if (state.tls_bind) tls_bind = pelmo_core::net::to_string(*state.tls_bind);
  std::optional<std::string> fingerprint;
  if (state.tls) fingerprint = state.tls->fingerprint;
  std::optional<std::string> key_id;
  std::optional<std::string> source;
  // Key id and source come from an open vault; without one, both stay empty.
  if (access.vault) {
    key_id = access.vault->key_id_text();
    source = access.vault->source();
  }

  // Filled by position, so the order has to follow the struct's members. The stored problem is
  // passed on only while there is no vault: an open one gives an empty vault_problem.
  return api::record_answer(200, ServerInfo{state.bind, std::move(tls_bind), std::move(fingerprint),
                                            access.accounts_required, access.vault.has_value(), std::move(key_id),
                                            std::move(source),
                                            access.vault ? std::nullopt : access.vault_problem});
}

}  // namespace pelmod::access
