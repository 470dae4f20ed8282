#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/locked.h"

namespace pelmod::auth {

// Slows down password guessing: failed sign-ins are counted per client address
// and per user name over a sliding window, and while either count stands at its
// limit further attempts are refused before any password is checked. Attempts
// still being checked count too, so parallel guesses cannot all pass before the
// first failure is noted. Memory only; instants come from the monotonic clock
// and are passed in. Not thread-safe: keep it behind its mutex.
//
// An address counts as its network: an IPv4-mapped IPv6 address as its IPv4
// address, any other IPv6 address as its /64 (one host holds a whole /64). A
// name longer than any account name counts under its first kLongestName bytes
// followed by "…". Since each key is short and holds at most kFailuresKept
// failures, the maps' bound in keys (kMaxKeys each) bounds their bytes too
// (under 1 KiB a key); expired keys leave at the latest a minute later.
class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kAddressLimit = 20;
  static constexpr std::size_t kUserLimit = 5;
  static constexpr Clock::duration kWindow = std::chrono::seconds(900);
  // Keys with nothing live are swept out at least this often when the limiter
  // is used, and every kSweepCrowded while either map holds over kSweepAbove keys.
  static constexpr Clock::duration kSweepEvery = std::chrono::seconds(60);
  static constexpr Clock::duration kSweepCrowded = std::chrono::seconds(1);
  static constexpr std::size_t kSweepAbove = 10000;
  // The most keys either map holds: past it, the key that failed longest ago
  // and has no attempt in flight makes room.
  static constexpr std::size_t kMaxKeys = 20000;
  // The most failures a key keeps (the newest).
  static constexpr std::size_t kFailuresKept = 64;
  // The longest account name, in bytes; a longer name is counted by its start.
  static constexpr std::size_t kLongestName = 64;

  // The key an address counts under (see above).
  static pelmo_core::net::IpAddr address_key(const pelmo_core::net::IpAddr& address);
  // `name` when it is at most kLongestName bytes, else its first kLongestName
  // bytes followed by "…"; a name that was cut stays the same when cut again.
  static std::string bounded_name(std::string_view name);

  // Notes one failed attempt for the address and for the name (lower-cased).
  void record_failure(const pelmo_core::net::IpAddr& address, std::string_view name,
                      Clock::time_point now);

  // The time the address or the name stays locked (the longer of the two), or
  // none. A key is locked while its live failures and attempts in flight reach
  // its limit; the time runs until its oldest live failure leaves the window (a
  // whole window when only attempts in flight lock it). Drops the expired
  // failures of the two keys and adds nothing.
  std::optional<Clock::duration> check(const pelmo_core::net::IpAddr& address,
                                       std::string_view name, Clock::time_point now);

  // Forgets every failure of the name; the address keeps its count.
  void clear_user(std::string_view name);

  // check(), and when it gives none, notes an attempt in flight for both keys,
  // which counts until end_attempt with the same address and name.
  std::optional<Clock::duration> begin_attempt(const pelmo_core::net::IpAddr& address,
                                               std::string_view name, Clock::time_point now);
  void end_attempt(const pelmo_core::net::IpAddr& address, std::string_view name);

  // True while the address (its key) has a failure in the window.
  bool address_failed(const pelmo_core::net::IpAddr& address, Clock::time_point now);

  std::size_t address_keys() const { return by_address_.size(); }
  std::size_t user_keys() const { return by_user_.size(); }

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // oldest first, at most kFailuresKept
    std::uint32_t in_flight = 0;
    bool idle() const { return failures.empty() && in_flight == 0; }
  };
  struct AddressHash {
    std::size_t operator()(const pelmo_core::net::IpAddr& a) const;
  };

  static Clock::duration remaining(Entry& e, std::size_t limit, Clock::time_point now);
  static std::string user_key(std::string_view name);
  void sweep(Clock::time_point now);
  void sweep_when_due(Clock::time_point now);

  Clock::time_point last_sweep_{};

  std::unordered_map<pelmo_core::net::IpAddr, Entry, AddressHash> by_address_;
  std::unordered_map<std::string, Entry> by_user_;  // keyed by the lower-cased name
};

// One sign-in attempt admitted by the limiter. It counts as in flight until it
// fails, succeeds, or is dropped (an attempt that ended without a verdict, such
// as on a store failure). The limiter must outlive it. Each call takes the
// limiter's mutex for itself; once that lock is poisoned the verdict cannot be
// noted and is dropped.
class SignInAttempt {
 public:
  SignInAttempt(SignInAttempt&& other) noexcept;
  SignInAttempt& operator=(SignInAttempt&&) = delete;
  SignInAttempt(const SignInAttempt&) = delete;
  ~SignInAttempt();

  // The attempt failed: it becomes one failure of the address and the name.
  void fail(SignInLimiter::Clock::time_point now);
  // The attempt succeeded: the name's failures are forgotten.
  void succeed();

 private:
  friend std::expected<SignInAttempt, SignInLimiter::Clock::duration> begin_sign_in(
      pelmo_core::Locked<SignInLimiter>&, const pelmo_core::net::IpAddr&, std::string_view,
      SignInLimiter::Clock::time_point);
  SignInAttempt(pelmo_core::Locked<SignInLimiter>& limiter, const pelmo_core::net::IpAddr& address,
                std::string_view name);

  pelmo_core::Locked<SignInLimiter>* limiter_;  // null once ended
  pelmo_core::net::IpAddr address_;
  std::string name_;  // SignInLimiter::bounded_name of the name
};

// Admits one attempt, or gives the time it stays locked. A limiter whose lock is
// poisoned admits nothing (a whole window), so guesses never go uncounted.
std::expected<SignInAttempt, SignInLimiter::Clock::duration> begin_sign_in(
    pelmo_core::Locked<SignInLimiter>& limiter, const pelmo_core::net::IpAddr& address,
    std::string_view name, SignInLimiter::Clock::time_point now);

// The limiter's address_failed; true when its lock is poisoned.
bool address_failed(pelmo_core::Locked<SignInLimiter>& limiter, const pelmo_core::net::IpAddr& address,
                    SignInLimiter::Clock::time_point now);

// The whole minutes to tell a locked-out caller: the whole seconds of
// `remaining` divided by 60 and rounded up, at least 1.
std::uint64_t lock_minutes(SignInLimiter::Clock::duration remaining);

// "Too many failed sign-ins. Try again in {} minute{}." for `remaining`.
std::string sign_in_lock_message(SignInLimiter::Clock::duration remaining);

}  // namespace pelmod::auth
