/*
 * Counts failed sign-ins and attempts in flight under two keys, the client's network and the
 * lower-cased name, and refuses an attempt while either key is at its limit. begin_sign_in checks
 * and notes the attempt under one lock, then hands out a SignInAttempt, which later takes the lock
 * again to record a failure, to clear the name, or just to end the attempt. Expired failures are
 * pruned when a key is checked, and a periodic sweep removes keys that have nothing left. Instants
 * should not run backwards, since each failure list is read as oldest first.
 */
#include "auth/sign_in_limiter.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"

namespace pelmod::auth {
namespace {

using Clock = SignInLimiter::Clock;

Clock::duration elapsed(Clock::time_point from, Clock::time_point now) {
  // An instant after now counts as no time at all, so its failure still counts.
  return now > from ? now - from : Clock::duration::zero();
}

template <class Entry>
void prune(Entry& e, Clock::time_point now) {
  // Everything before the first live failure has expired; when none is live, the whole list goes.
  // A failure exactly kWindow old no longer counts.
  auto live = std::ranges::find_if(
      e.failures, [now](Clock::time_point at) { return elapsed(at, now) < SignInLimiter::kWindow; });
  e.failures.erase(e.failures.begin(), live);
}

// Notes a failure, keeping the newest kFailuresKept. Through the API a key
// gathers at most its limit plus the attempts in flight at once, fewer than that.
template <class Entry>
void add_failure(Entry& e, Clock::time_point now) {
  e.failures.push_back(now);
  // 64 is above both limits, so dropping the oldest never unlocks a key.
  if (e.failures.size() > SignInLimiter::kFailuresKept) e.failures.erase(e.failures.begin());
}

template <class Map>
void release(Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (it->second.in_flight > 0) --it->second.in_flight;
  if (it->second.idle()) map.erase(it);
}

// Makes room for one more key in a full map: the key whose newest failure is
// oldest goes, among those without an attempt in flight.
template <class Map>
void make_room(Map& map, const typename Map::key_type& key) {
  if (map.size() < SignInLimiter::kMaxKeys || map.contains(key)) return;
  auto newest = [](const auto& entry) {
    // An entry emptied by pruning but not yet swept ranks as oldest, so it goes before one that
    // still holds failures.
    return entry.failures.empty() ? Clock::time_point::min() : entry.failures.back();
  };
  auto oldest = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Dropping a key with an attempt in flight would lose that count and let further guesses
    // through.
    if (it->second.in_flight > 0) continue;
    if (oldest == map.end() || newest(it->second) < newest(oldest->second)) oldest = it;
  }
  if (oldest != map.end()) map.erase(oldest);
}

}  // namespace

std::size_t SignInLimiter::AddressHash::operator()(const pelmo_core::net::IpAddr& a) const {
  std::string_view bytes(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
  return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(a.family);
}

pelmo_core::net::IpAddr SignInLimiter::address_key(const pelmo_core::net::IpAddr& address) {
  // Unmapping comes first: an IPv4-mapped address holds its IPv4 part in the last bytes, which the
  // fill below would clear, putting all such clients under one key.
  pelmo_core::net::IpAddr key = address.unmapped();
  if (key.is_v6()) std::fill(key.bytes.begin() + 8, key.bytes.end(), std::uint8_t{0});
  return key;
}

std::string SignInLimiter::bounded_name(std::string_view name) {
  if (name.size() <= kLongestName) return std::string(name);
  return std::string(name.substr(0, kLongestName)) + "…";
}

std::string SignInLimiter::user_key(std::string_view name) {
  if (name.size() <= kLongestName) return pelmo_core::text::to_lower(name);
  // The cut comes before lower-casing, so a long name and its bounded form give the same key: 70
  // bytes become 64 plus "…", 67 in all, and cutting those again yields the same text.
  return pelmo_core::text::to_lower(bounded_name(name));
}

void SignInLimiter::record_failure(const pelmo_core::net::IpAddr& address, std::string_view name,
                                   Clock::time_point now) {
  const auto ip = address_key(address);
  const auto user = user_key(name);
  make_room(by_address_, ip);
  add_failure(by_address_[ip], now);
  make_room(by_user_, user);
  add_failure(by_user_[user], now);
  sweep_when_due(now);
}

void SignInLimiter::sweep(Clock::time_point now) {
  auto sweep_map = [now](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      prune(it->second, now);
      it = it->second.idle() ? map.erase(it) : std::next(it);
    }
  };
  sweep_map(by_address_);
  sweep_map(by_user_);
  last_sweep_ = now;
}

void SignInLimiter::sweep_when_due(Clock::time_point now) {
  bool crowded = by_address_.size() > kSweepAbove || by_user_.size() > kSweepAbove;
  // With 10001 keys in a map a sweep is due after one second, with 10000 after sixty.
  if (elapsed(last_sweep_, now) >= (crowded ? kSweepCrowded : kSweepEvery)) sweep(now);
}

Clock::duration SignInLimiter::remaining(Entry& e, std::size_t limit, Clock::time_point now) {
  prune(e, now);
  // Attempts in flight count like failures: for a name, 4 live failures and 1 attempt under way
  // reach the limit of 5.
  if (e.failures.size() + e.in_flight < limit) return Clock::duration::zero();
  if (e.failures.empty()) return kWindow;
  // This is above zero after the prune, so check can take zero as free. If the oldest failure is
  // 100 seconds old, the wait is 800 seconds.
  return kWindow - elapsed(e.failures.front(), now);
}

std::optional<Clock::duration> SignInLimiter::check(const pelmo_core::net::IpAddr& address,
                                                    std::string_view name, Clock::time_point now) {
  Clock::duration wait = Clock::duration::zero();
  if (auto it = by_address_.find(address_key(address)); it != by_address_.end()) {
    wait = std::max(wait, remaining(it->second, kAddressLimit, now));
  }
  if (auto it = by_user_.find(user_key(name)); it != by_user_.end()) {
    wait = std::max(wait, remaining(it->second, kUserLimit, now));
  }
  if (wait == Clock::duration::zero()) return std::nullopt;
  return wait;
}

bool SignInLimiter::address_failed(const pelmo_core::net::IpAddr& address, Clock::time_point now) {
  auto it = by_address_.find(address_key(address));
  if (it == by_address_.end()) return false;
  prune(it->second, now);
  return !it->second.failures.empty();
}

void SignInLimiter::clear_user(std::string_view name) {
  auto it = by_user_.find(user_key(name));
  if (it == by_user_.end()) return;
  // Attempts still in flight under the name keep counting until they end.
  if (it->second.in_flight > 0) {
    it->second.failures.clear();
  } else {
    by_user_.erase(it);
  }
}

std::optional<Clock::duration> SignInLimiter::begin_attempt(const pelmo_core::net::IpAddr& address,
                                                            std::string_view name,
                                                            Clock::time_point now) {
  sweep_when_due(now);
  // The check and both increments run under the caller's one lock, so two threads cannot both take
  // the last place.
  if (auto wait = check(address, name, now)) return wait;
  const auto ip = address_key(address);
  const auto user = user_key(name);
  make_room(by_address_, ip);
  ++by_address_[ip].in_flight;
  make_room(by_user_, user);
  ++by_user_[user].in_flight;
  return std::nullopt;
}

void SignInLimiter::end_attempt(const pelmo_core::net::IpAddr& address, std::string_view name) {
  release(by_address_, address_key(address));
  release(by_user_, user_key(name));
}

SignInAttempt::SignInAttempt(pelmo_core::Locked<SignInLimiter>& limiter,
                             const pelmo_core::net::IpAddr& address, std::string_view name)
    : limiter_(&limiter), address_(address), name_(SignInLimiter::bounded_name(name)) {}

// The source's pointer is nulled so that its destructor does nothing; otherwise the temporary
// moved from in begin_sign_in would end the attempt at once.
SignInAttempt::SignInAttempt(SignInAttempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      address_(other.address_),
      name_(std::move(other.name_)) {}

SignInAttempt::~SignInAttempt() {
  if (!limiter_) return;
  if (auto limiter = limiter_->lock()) (*limiter)->end_attempt(address_, name_);
}

void SignInAttempt::fail(SignInLimiter::Clock::time_point now) {
  if (!limiter_) return;
  // Clearing limiter_ first makes the verdict final: a later call and the destructor find null and
  // do nothing. The attempt is swapped for a failure under one lock, so no other thread sees it
  // uncounted.
  auto limiter = std::exchange(limiter_, nullptr)->lock();
  if (!limiter) return;
  (*limiter)->end_attempt(address_, name_);
  (*limiter)->record_failure(address_, name_, now);
}

void SignInAttempt::succeed() {
  if (!limiter_) return;
  auto limiter = std::exchange(limiter_, nullptr)->lock();
  if (!limiter) return;
  (*limiter)->end_attempt(address_, name_);
  (*limiter)->clear_user(name_);
}

std::expected<SignInAttempt, SignInLimiter::Clock::duration> begin_sign_in(
    pelmo_core::Locked<SignInLimiter>& limiter, const pelmo_core::net::IpAddr& address,
    std::string_view name, SignInLimiter::Clock::time_point now) {
  {
    auto locked = limiter.lock();
    if (!locked) return std::unexpected(SignInLimiter::kWindow);
    if (auto wait = (*locked)->begin_attempt(address, name, now)) return std::unexpected(*wait);
  }
  return SignInAttempt(limiter, address, name);
}

bool address_failed(pelmo_core::Locked<SignInLimiter>& limiter, const pelmo_core::net::IpAddr& address,
                    SignInLimiter::Clock::time_point now) {
  auto locked = limiter.lock();
  return !locked || (*locked)->address_failed(address, now);
}

std::uint64_t lock_minutes(SignInLimiter::Clock::duration remaining) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  // Adding 59 before dividing rounds up: 61 seconds give 2 minutes and 60 give 1. Zero or less
  // gives 0, which the next line raises to 1.
  auto minutes = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0) + 59) / 60;
  return std::max<std::uint64_t>(minutes, 1);
}

std::string sign_in_lock_message(SignInLimiter::Clock::duration remaining) {
  std::uint64_t n = lock_minutes(remaining);
  return fmt::format("Too many failed sign-ins. Try again in {} minute{}.", n, n >= 2 ? "s" : "");
}

}  // namespace pelmod::auth
