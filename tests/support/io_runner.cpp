/*
 * Lends the context to a fixed set of threads; a second `stop()` does no harm, as the list is
 * empty.
 */
#include "io_runner.h"

namespace pelmo_test {

IoRunner::IoRunner(int threads) : work_(context_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoRunner::~IoRunner() { stop(); }

void IoRunner::stop() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace pelmo_test
