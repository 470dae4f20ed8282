#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

// Values behind a lock that remembers a holder's failure: when a holder leaves
// by an exception, the lock is poisoned and later lockers are refused instead
// of seeing a value that may be half-changed.
namespace pelmo_core {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Locked;
    Guard(Locked* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;  // exceptions in flight when the lock was taken
  };

  // The value, held until the guard goes; nothing (the lock already released)
  // when it is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  // The same without waiting: nothing also while another holder has it.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    return Guard(this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

// The same for a read-write lock; only a failing writer poisons it.
template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLocked;
    ReadGuard(const RwLocked* owner, std::shared_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)) {}
    const RwLocked* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLocked;
    WriteGuard(RwLocked* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    RwLocked* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int unwinding_;
  };

  std::optional<ReadGuard> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::nullopt;
    return ReadGuard(this, std::move(lock));
  }

  std::optional<WriteGuard> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::nullopt;
    return WriteGuard(this, std::move(lock));
  }

 private:
  mutable std::shared_mutex mutex_;
  // Written under the exclusive lock, read under either; atomic so readers may share.
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace pelmo_core
