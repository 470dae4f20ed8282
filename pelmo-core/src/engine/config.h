#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/clock.h"
#include "series/tier.h"

namespace pelmo_core::engine {

// What the engine starts with.
struct EngineConfig {
  // The resolutions of every device's series; empty: no device gets a series.
  std::vector<series::SeriesTier> tiers;
  // The data folder: series files live in its folder "series" and are read
  // directly by EngineHandle::read_series; without it series live in memory
  // and are read through the engine thread.
  std::optional<std::filesystem::path> data_dir;
  // The longest single wait of the engine's poll.
  Duration max_wait = std::chrono::milliseconds(10);
  // Every sent echo gives a ProbeSent event and every ping result a ProbeResult.
  bool emit_probes = false;
  // The ICMP probes are not registered with the poller, and the loop collects
  // ICMP replies once more just before each wait.
  bool drain_before_wait = false;
  // How long probe events (ProbeSent, ProbeResult) may wait to leave together
  // with later ones, so that the event pump wakes a few times a second rather
  // than every turn. State changes and SNMP results leave at the end of their
  // turn, with every event before them; events keep their order.
  Duration probe_event_delay = std::chrono::milliseconds(25);
};

}  // namespace pelmo_core::engine
