#pragma once

#include <functional>
#include <utility>

namespace pelmo_desktop::window {

// Keeps a loop running while it lives (Application::hold()); its release runs
// once, when it goes or is reset. Move-only; an empty one keeps nothing.
class RunHold {
 public:
  RunHold() = default;
  explicit RunHold(std::function<void()> release) : release_(std::move(release)) {}
  RunHold(RunHold&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  RunHold& operator=(RunHold&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;
  ~RunHold() { reset(); }

  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::function<void()> release_;
};

}  // namespace pelmo_desktop::window
