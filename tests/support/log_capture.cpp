#include "log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "log.h"

namespace pelmo_test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(records_mutex);
    records.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
    changed.notify_all();
  }
  void flush_() override {}

  mutable std::mutex records_mutex;
  mutable std::condition_variable changed;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
};

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level)
    : target_(target), sink_(std::make_shared<Sink>()) {
  spdlog::logger& logger = pelmo_core::log::get(target_);
  old_level_ = logger.level();
  logger.set_level(level);
  logger.sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  spdlog::logger& logger = pelmo_core::log::get(target_);
  auto& sinks = logger.sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger.set_level(old_level_);
}

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::lock_guard lock(sink_->records_mutex);
  std::vector<std::string> out;
  for (const auto& [l, text] : sink_->records) {
    if (l == level) out.push_back(text);
  }
  return out;
}

bool LogCapture::wait_for(spdlog::level::level_enum level,
                          const std::function<bool(const std::vector<std::string>&)>& done,
                          std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(sink_->records_mutex);
  for (;;) {
    std::vector<std::string> now;
    for (const auto& [l, text] : sink_->records) {
      if (l == level) now.push_back(text);
    }
    if (done(now)) return true;
    if (sink_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return done(messages(level));
    }
  }
}

}  // namespace pelmo_test
