#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "frame/handler.h"
#include "frame/http.h"
#include "frame/router.h"

namespace pelmod::api {

// The finished router as the serve loop drives it: one layer in front of the
// route table that sees every request first (also those that end in 404 or
// 405) and either answers it itself or lets it through, perhaps with a
// principal attached. Immutable once built; shared by every connection.
class Service {
 public:
  // Answers the request (a refusal), or lets it through (nothing).
  using Layer = std::function<std::optional<Response>(Request&)>;

  Service(Router routes, Layer layer) : routes_(std::move(routes)), layer_(std::move(layer)) {}

  // Runs the layer and the route lookup on a request whose body is not read
  // yet: the handler to give it to once it is, or the final answer.
  std::variant<const Handler*, Response> admit(Request& request) const;

  // The route table behind the layer.
  const Router& routes() const { return routes_; }

 private:
  Router routes_;
  Layer layer_;
};

}  // namespace pelmod::api
