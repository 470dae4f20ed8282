/*
 * Runs the layer before the route lookup; an empty layer lets every request reach routing.
 */
#include "frame/service.h"

namespace pelmod::api {

std::variant<const Handler*, Response> Service::admit(Request& request) const {
  if (layer_) {
    if (auto answer = layer_(request)) return std::move(*answer);
  }
  return routes_.find(request);
}

}  // namespace pelmod::api
