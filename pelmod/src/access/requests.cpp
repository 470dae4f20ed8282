#include "access/requests.h"

#include "api/query.h"

namespace pelmod::api {

Checked<NewToken> new_token_body(const Request& request) { return json_body<NewToken>(request); }

Checked<ScopeQuery> scope_query(const Request& request) {
  ScopeQuery query;
  if (auto read = read_query(request, {{"device", &query.device}, {"map", &query.map}}); !read) {
    return std::unexpected(read.error());
  }
  return query;
}

}  // namespace pelmod::api
