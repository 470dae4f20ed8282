// Locks that refuse their value after a holder failed while holding it.
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/locked.h"

using pelmo_core::Locked;
using pelmo_core::RwLocked;

// A guard released normally leaves the lock usable; one destroyed by an exception thrown while it
// was held makes later calls to lock() return no guard.
TEST(Locked, AFailingHolderPoisonsTheLock) {
  Locked<std::vector<int>> value;
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  EXPECT_EQ(value.lock().value()->size(), 1U);
  try {
    auto guard = value.lock();
    (*guard)->push_back(2);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock());
  // Asked a second time because a refused attempt must not clear the poison.
  EXPECT_FALSE(value.lock());
}

TEST(Locked, TryingNeverWaitsAndRefusesAHeldOrPoisonedLock) {
  Locked<int> value(1);
  ASSERT_TRUE(value.try_lock());
  {
    auto held = value.lock();
    // From another thread, as a worker looks while a writer holds the store.
    bool got = true;
    // The attempt runs on another thread because a thread must not try a standard mutex it already
    // holds. The flag starts as true, so it takes a real refusal to clear it, and join() makes it
    // ready to read.
    std::thread([&] { got = value.try_lock().has_value(); }).join();
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(**value.try_lock(), 1);
  try {
    // A guard obtained by trying poisons the lock just like one from lock().
    auto guard = value.try_lock();
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.try_lock());
  EXPECT_FALSE(value.lock());
}

TEST(Locked, TakingTheLockWhileUnwindingDoesNotPoisonIt) {
  Locked<int> value(7);
  struct Cleanup {
    Locked<int>& v;
    // This runs while the exception is already in flight, so the guard must tell an exception that
    // began before it was taken from one that began while it was held. The value goes from 7 to 8
    // and the lock stays usable.
    ~Cleanup() {
      auto guard = v.lock();
      if (guard) ++**guard;
    }
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  auto guard = value.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 8);
}

TEST(RwLocked, OnlyAFailingWriterPoisons) {
  RwLocked<std::string> text("a");
  {
    auto r1 = text.read();
    auto r2 = text.read();
    // Two read guards are held at once, so readers must not shut each other out.
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, "a");
  }
  try {
    auto r = text.read();
    throw std::runtime_error("reader fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(text.write());
  **text.write() = "b";
  EXPECT_EQ(**text.read(), "b");
  // The writer leaves "half" behind, so from here on readers are refused as well as writers.
  try {
    auto w = text.write();
    **w = "half";
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(text.read());
  EXPECT_FALSE(text.write());
}
