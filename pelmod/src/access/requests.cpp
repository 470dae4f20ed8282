/*
 * Reads the token body and the scope query into their structs and passes a failed read on as its
 * error; both scope fields start empty.
 */
#include "access/requests.h"

#include "frame/query.h"

namespace pelmod::access {

api::Checked<NewToken> new_token_body(const api::Request& request) { return api::json_body<NewToken>(request); }

api::Checked<ScopeQuery> scope_query(const api::Request& request) {
  ScopeQuery query;
  if (auto read = api::read_query(request, {{"device", &query.device}, {"map", &query.map}}); !read) {
    return std::unexpected(read.error());
  }
  return query;
}

}  // namespace pelmod::access
