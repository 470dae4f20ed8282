#pragma once

#include <chrono>
#include <functional>

namespace pelmo_test {

// Polls `done` every 50 ms for up to `limit`; its last answer. For what a
// test cannot be told about: a state that another thread or process reaches.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace pelmo_test
