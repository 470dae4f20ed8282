/*
 * Serves repeated requests from answers that share one basis. `answer` looks up without the build
 * lock, then takes that lock, looks again and only then builds, so at most one build runs at a
 * time. `keep` stores a qualifying result and returns a response that shares the stored body.
 * `mutex_` covers just the lookups and updates and is not held while a build runs.
 */
#include "api/answer_cache.h"

#include <algorithm>
#include <utility>

#include "base/memory.h"

namespace pelmod::api {
namespace {

Response shared_answer(std::uint16_t status, const std::vector<Header>& headers,
                       std::shared_ptr<const std::string> body) {
  Response response;
  response.status = status;
  response.headers = headers;
  response.shared_body = std::move(body);
  return response;
}

}  // namespace

std::optional<Response> AnswerCache::find(const AnswerKey& key, const AnswerBasis& basis) {
  std::lock_guard lock(mutex_);
  if (!(basis == basis_)) return std::nullopt;
  auto it = std::ranges::find(entries_, key, &Entry::key);
  if (it == entries_.end()) return std::nullopt;
  return shared_answer(it->status, it->headers, it->body);
}

std::optional<Response> AnswerCache::built_after(const AnswerKey& key, std::uint64_t seen) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, key, &Entry::key);
  if (it == entries_.end() || it->build <= seen) return std::nullopt;
  return shared_answer(it->status, it->headers, it->body);
}

Response AnswerCache::keep(const AnswerKey& key, BuiltAnswer built, std::uint64_t build) {
  if (!built.response) return built.response.error().into_response();
  Response& response = *built.response;
  // These responses go back as built and leave the cache untouched, older entries included.
  if (response.status != 200 || response.secret || response.take_over || !response.static_body.empty()) {
    return std::move(response);
  }
  // Hits then share one string and copy a pointer instead of the text.
  auto body = response.shared_body ? response.shared_body
                                   : std::make_shared<const std::string>(std::move(response.body));
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // One `basis_` speaks for every entry, so a changed basis empties the whole list. So do 64
    // held entries, even when `key` is among them.
    if (!(built.basis == basis_) || entries_.size() >= kCapacity) {
      dropped = !entries_.empty();
      entries_.clear();
      basis_ = built.basis;
    }
    auto it = std::ranges::find(entries_, key, &Entry::key);
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{key, 200, {}, nullptr, 0});
    it->status = response.status;
    it->headers = response.headers;
    it->body = body;
    it->build = build;
  }
  // A rebuild leaves the rows it was made from freed in the heaps of the
  // thread that read them; without this the process keeps that much more.
  if (dropped) pelmo_core::return_free_memory();
  return shared_answer(response.status, response.headers, std::move(body));
}

Response AnswerCache::answer(const AnswerKey& key, const std::function<AnswerBasis()>& current,
                             const std::function<BuiltAnswer()>& build) {
  // Read before the lookup and the wait: with `seen` at 4, build 5 began after this call came and
  // its answer may be taken, while build 4 may hold older data.
  const std::uint64_t seen = builds_.load();
  if (auto hit = find(key, current())) return std::move(*hit);
  std::lock_guard building(build_mutex_);
  // Another request may have built it while this one waited.
  if (auto hit = find(key, current())) return std::move(*hit);
  if (auto fresh = built_after(key, seen)) return std::move(*fresh);
  const std::uint64_t number = ++builds_;
  return keep(key, build(), number);
}

}  // namespace pelmod::api
