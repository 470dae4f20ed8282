/*
 * Polls a condition against a steady-clock deadline, and asks again after each sleep, so a success
 * during the last pause still counts.
 */
#include "eventually.h"

#include <thread>

namespace pelmo_test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace pelmo_test
