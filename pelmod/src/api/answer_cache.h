#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/role.h"
#include "frame/errors.h"
#include "frame/http.h"

namespace pelmod::api {

// Everything a cached answer may depend on. Two equal bases mean equal
// answers: no stored row changed, the engine published no new status list and
// the sweep orders were not replaced.
struct AnswerBasis {
  const void* store = nullptr;       // the connection the rows were read from
  std::uint64_t store_changes = 0;   // its row change count at the read
  // The engine's published status list, held so that its address is not
  // reused by a later list while the basis is kept.
  std::shared_ptr<const void> status;
  std::uint64_t orders = 0;          // the sweep-order cache's snapshot number
  bool operator==(const AnswerBasis&) const = default;
};

// Which answer: the route's own number, the record it names (0 for none) and
// the caller's role, which decides what an answer may show.
struct AnswerKey {
  std::uint32_t route = 0;
  std::uint32_t id = 0;
  auth::Role role = auth::Role::Viewer;
  bool operator==(const AnswerKey&) const = default;
};

// A built answer with the basis it was built from, or the refusal the build
// ended in.
struct BuiltAnswer {
  AnswerBasis basis;
  Checked<Response> response;
};

// Answers built once per basis and shared by every request that asks for them
// while the basis holds. Only 200 answers are kept (a refusal is answered, never
// kept); entries of an older basis are dropped as soon as one of a newer basis
// is kept. Requests that miss at the same time wait for one build instead of
// each building their own.
// Safe to share between threads.
class AnswerCache {
 public:
  // At most this many answers are held at once; past it the oldest basis's go.
  static constexpr std::size_t kCapacity = 64;

  // The answer under `key`: the kept one when `current()` still gives its
  // basis, else the one `build()` makes (kept when its status is 200). A call
  // that waited for another's build takes that build's answer when the build
  // began after the call came, even if the basis has moved on since: its data
  // is no older than the call, and under a basis that changes faster than an
  // answer is built, waiters would otherwise build one after another.
  // `current` must be quick (it runs on every call); `build` must return the
  // basis it read its data under.
  Response answer(const AnswerKey& key, const std::function<AnswerBasis()>& current,
                  const std::function<BuiltAnswer()>& build);

  // The kept answer under `key` when it was built from `basis`; nothing else.
  std::optional<Response> find(const AnswerKey& key, const AnswerBasis& basis);

 private:
  struct Entry {
    AnswerKey key;
    std::uint16_t status = 200;
    std::vector<Header> headers;
    std::shared_ptr<const std::string> body;
    std::uint64_t build = 0;  // the number of the build that made it
  };

  Response keep(const AnswerKey& key, BuiltAnswer built, std::uint64_t build);
  // The kept answer under `key` when a build numbered above `seen` made it.
  std::optional<Response> built_after(const AnswerKey& key, std::uint64_t seen);

  std::mutex mutex_;           // guards basis_ and entries_
  std::mutex build_mutex_;     // held by the one request building a missing answer
  AnswerBasis basis_;          // the basis of every entry
  std::vector<Entry> entries_;
  std::atomic<std::uint64_t> builds_{0};  // builds begun; advanced under build_mutex_
};

}  // namespace pelmod::api
