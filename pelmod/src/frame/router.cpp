/*
 * Keeps the route table as a list of patterns cut into segments and resolves a request in two
 * steps: first the best path, then the method on it. New paths and methods enter through route(),
 * which merge() also calls, so the duplicate check covers merged tables. Patterns and request
 * paths go through the same split, which makes their segments comparable by index. A successful
 * lookup returns a pointer into the table, so the table must neither change nor go away while that
 * pointer is in use.
 */
#include "frame/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pelmod::api {
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = path.find('/');
    // With no slash left, substr(0, npos) takes the whole rest, so an empty path still gives one
    // empty piece.
    out.push_back(path.substr(0, at));
    if (at == std::string_view::npos) return out;
    path.remove_prefix(at + 1);
  }
}

namespace {

[[noreturn]] void table_fault(std::string_view what, std::string_view method, std::string_view pattern) {
  std::fprintf(stderr, "route table: %.*s %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(method.size()), method.data(), static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler) {
  auto it = std::ranges::find(paths_, pattern, &Path::pattern);
  if (it == paths_.end()) {
    Path path{std::string(pattern), {}, {}};
    for (std::string_view piece : split_path(pattern)) {
      // The length test keeps a lone "{" a fixed segment, while "{}" is a parameter with an empty
      // name.
      bool param = piece.size() >= 2 && piece.front() == '{' && piece.back() == '}';
      path.segments.push_back(Segment{std::string(param ? piece.substr(1, piece.size() - 2) : piece), param});
    }
    paths_.push_back(std::move(path));
    // push_back may move the vector's storage, so the iterator is taken again before use.
    it = paths_.end() - 1;
  }
  if (std::ranges::find(it->methods, method, &std::pair<std::string, Handler>::first) != it->methods.end()) {
    table_fault("method registered twice:", method, pattern);
  }
  it->methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::merge(Router other) {
  for (Path& path : other.paths_) {
    // A pattern known to both tables ends up as one path with the methods of both.
    for (auto& [method, handler] : path.methods) route(path.pattern, method, std::move(handler));
  }
  return *this;
}

Router& Router::wrap_handlers(const std::function<Handler(Handler)>& wrap) {
  for (Path& path : paths_) {
    // Wraps just the handlers present now; routes added later stay unwrapped.
    for (auto& [method, handler] : path.methods) handler = wrap(std::move(handler));
  }
  return *this;
}

const Router::Path* Router::best_match(const std::vector<std::string_view>& pieces) const {
  const Path* best = nullptr;
  for (const Path& path : paths_) {
    if (path.segments.size() != pieces.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < pieces.size() && matches; ++i) {
      const Segment& s = path.segments[i];
      matches = s.param ? !pieces[i].empty() : s.text == pieces[i];
    }
    if (!matches) continue;
    if (best == nullptr) {
      best = &path;
      continue;
    }
    // The first place where the two kinds differ decides: for "/a/b", "/a/{x}" gives way to "/a/b"
    // at index 2. Patterns without such a place keep the earlier one.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (best->segments[i].param == path.segments[i].param) continue;
      if (!path.segments[i].param) best = &path;
      break;
    }
  }
  return best;
}

std::vector<Router::Entry> Router::entries() const {
  std::vector<Entry> out;
  for (const Path& path : paths_) {
    for (const auto& entry : path.methods) out.push_back(Entry{path.pattern, entry.first});
  }
  return out;
}

std::variant<const Handler*, Response> Router::find(Request& request) const {
  const auto pieces = split_path(request.path);
  const Path* path = best_match(pieces);
  if (path == nullptr) return Response::empty(404);

  std::string_view wanted = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  for (const auto& [method, handler] : path->methods) {
    if (method != wanted) continue;
    // Parameters are replaced only once the method is found, so a 404 or 405 leaves them as they
    // were.
    request.params.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (path->segments[i].param) request.params.emplace_back(path->segments[i].text, std::string(pieces[i]));
    }
    return &handler;
  }

  std::string allow;
  for (const auto& entry : path->methods) {
    if (!allow.empty()) allow += ',';
    allow += entry.first;
    if (entry.first == "GET") allow += ",HEAD";
  }
  return Response::empty(405).with_header("allow", std::move(allow));
}

}  // namespace pelmod::api
