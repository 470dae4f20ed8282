#include "access/server_info.h"

#include <optional>
#include <string>

#include "api/account_answers.h"
#include "json/writer.h"
#include "tls/material.h"
#include "version.h"

namespace pelmod::access {

api::Response server_info(const server::AppState& state, const api::Request&) {
  const AccessState& access = *state.access;
  std::optional<std::string> tls_bind;
  if (state.tls_bind) tls_bind = pelmo_core::net::to_string(*state.tls_bind);
  std::optional<std::string> fingerprint;
  if (state.tls) fingerprint = state.tls->fingerprint;
  std::optional<std::string> key_id;
  std::optional<std::string> source;
  if (access.vault) {
    key_id = access.vault->key_id_text();
    source = access.vault->source();
  }

  std::string body;
  pelmo_core::json::Writer w(body);
  w.begin_object();
  w.key("version").string(kVersion);
  w.key("bind").string(pelmo_core::net::to_string(state.bind));
  w.key("tls_bind").opt_string(tls_bind);
  w.key("tls_fingerprint").opt_string(fingerprint);
  w.key("auth_required").boolean(access.accounts_required);
  w.key("vault_open").boolean(access.vault.has_value());
  w.key("vault_key_id").opt_string(key_id);
  w.key("vault_source").opt_string(source);
  w.key("vault_problem").opt_string(access.vault ? std::nullopt : access.vault_problem);
  api::write_configured_in(w);
  w.end_object();
  return api::Response::json(200, std::move(body));
}

}  // namespace pelmod::access
