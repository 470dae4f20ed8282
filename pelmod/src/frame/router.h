#pragma once

#include <functional>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frame/handler.h"
#include "frame/http.h"

namespace pelmod::api {

// The pieces between slashes, empty ones kept ("/a/" gives "", "a", "").
std::vector<std::string_view> split_path(std::string_view path);

// The path table of the API. A pattern is a sequence of "/"-separated segments;
// a segment in braces ("{id}") takes any one non-empty segment of the request
// path. Matching is exact and on the path as sent: case-sensitive, no
// percent-decoding, no folding of slashes, a final "/" makes another path.
// Where several patterns match, the one with a fixed segment at the first place
// where they differ wins. Built once, then only read: safe to share.
class Router {
 public:
  // Adds `handler` for `method` on `pattern`; a GET route also answers HEAD.
  // Registering a method twice on one pattern is a fault in the table and
  // stops the program.
  Router& route(std::string_view pattern, std::string_view method, Handler handler);

  // Takes every route of `other`, in its order.
  Router& merge(Router other);

  // Replaces every handler `h` of the table by `wrap(h)`.
  Router& wrap_handlers(const std::function<Handler(Handler)>& wrap);

  // The handler of `request`'s method on its path, with `request.params` set,
  // or the answer when there is none: 404 with no body when no pattern matches
  // the path, 405 with no body and an "allow" header listing the path's methods
  // in registration order ("GET,HEAD,PUT") when the method is not among them.
  std::variant<const Handler*, Response> find(Request& request) const;

  // One pattern and one of its methods, as registered.
  struct Entry {
    std::string_view pattern;
    std::string_view method;
  };
  // Every pattern with each of its methods, in registration order; the HEAD
  // that a GET route also answers is not listed. Valid while the table lives.
  std::vector<Entry> entries() const;

 private:
  struct Segment {
    std::string text;  // the parameter's name for a parameter
    bool param = false;
  };
  struct Path {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;  // in registration order
  };

  const Path* best_match(const std::vector<std::string_view>& pieces) const;

  std::vector<Path> paths_;
};

}  // namespace pelmod::api
