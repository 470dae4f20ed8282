#include "access/requests.h"

#include "api/query.h"

namespace pelmod::api {

Extracted<NewToken> new_token_body(const Request& request) { return json_body<NewToken>(request); }

Extracted<ScopeQuery> scope_query(const Request& request) {
  ScopeQuery query;
  if (auto read = read_query(request, {{"device", &query.device}, {"map", &query.map}}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return query;
}

}  // namespace pelmod::api
