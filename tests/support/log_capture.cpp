/*
 * Hooks a recording sink into a logger for the life of a capture and lets tests read or await what
 * it stored. A record goes from the logging thread through the target's hub into the capture's own
 * sink, where readers fetch it under `records_mutex`. Each capture puts back the level it found,
 * so nested captures of one target must end in reverse order.
 */
#include "log_capture.h"

#include <condition_variable>
#include <mutex>

#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "base/log.h"

namespace pelmo_test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  // base_sink holds its own mutex here, but readers cannot reach that one, hence the second lock.
  // The payload is only a view, so its text is copied.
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

namespace {

// A logger's sink list may not change while another thread logs, and a
// daemon's threads outlive the test that started them. So each target gets
// one locked hub sink, added with its first capture and never removed; the
// captures come and go inside the hub.
spdlog::sinks::dist_sink_mt& hub_for(const std::string& target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>> hubs;
  std::lock_guard lock(mutex);
  auto& hub = hubs[target];
  if (!hub) {
    hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    pelmo_core::log::get(target).sinks().push_back(hub);
  }
  return *hub;
}

}  // namespace

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level)
    : target_(target), sink_(std::make_shared<Sink>()) {
  spdlog::logger& logger = pelmo_core::log::get(target_);
  old_level_ = logger.level();
  logger.set_level(level);
  hub_for(target_).add_sink(sink_);
}

LogCapture::~LogCapture() {
  hub_for(target_).remove_sink(sink_);
  pelmo_core::log::get(target_).set_level(old_level_);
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
    // `done` runs with the records locked: it must not log to this target or call messages().
    if (done(now)) return true;
    if (sink_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // messages() locks the same mutex, which is not recursive. Reading once more catches a
      // record that arrived right at the deadline.
      lock.unlock();
      return done(messages(level));
    }
  }
}

}  // namespace pelmo_test
