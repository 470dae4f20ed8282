/*
 * Gives other threads their access to the engine. Requests that need engine-owned data travel as
 * commands with a reply channel, and the caller blocks for a limited time; status comes straight
 * from the shared board, and series come from disk when there is a data folder.
 */
#include "engine/handle.h"

#include "base/log.h"
#include "engine/engine_log.h"
#include "series/series_store.h"

namespace pelmo_core::engine {
namespace {

// How long a caller waits for the engine's answer.
constexpr auto kAnswerWait = std::chrono::seconds(2);

}  // namespace

void EngineHandle::send_command(Command command) const {
  // The wake-up follows the queueing, so the engine finds the command when it wakes; a command
  // that was not accepted wakes nobody.
  if (commands->send(std::move(command))) waker->wake();
}

std::vector<DeviceStatus> EngineHandle::status_snapshot() const { return status->copy(); }

StatusList EngineHandle::shared_status() const { return status->share(); }

std::optional<snmp::SnmpReport> EngineHandle::snmp_detail(std::uint32_t device_id) const {
  auto [reply, answer] = reply_channel<std::optional<snmp::SnmpReport>>();
  send_command(command::SnmpDetail{device_id, std::move(reply)});
  // No answer in time and an answer of none look the same to the caller.
  return answer.wait_for(kAnswerWait).value_or(std::nullopt);
}

std::optional<series::SeriesRead> EngineHandle::read_series(std::uint32_t device_id, std::uint8_t tier,
                                                            std::uint64_t limit) const {
  if (data_dir) {
    auto read = series::read_tier_from_file(series::series_path(*data_dir, device_id), tier, limit);
    if (!read) {
      logger().debug("series for device {}: {}", device_id, read.error().to_string());
      return std::nullopt;
    }
    return std::move(*read);
  }
  auto [reply, answer] = reply_channel<std::optional<series::SeriesRead>>();
  send_command(command::ReadSeries{device_id, tier, limit, std::move(reply)});
  return answer.wait_for(kAnswerWait).value_or(std::nullopt);
}

}  // namespace pelmo_core::engine
