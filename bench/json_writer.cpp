// The JSON writer alone: the device list of 10,000 devices (each with its
// status) written over and over into one string, against Boost.JSON's
// serializer and nlohmann::json's dump writing the same document from their
// own trees (built once, outside the timing). Figures: MB of output a second,
// the best of several rounds.
// Usage: json_writer [devices] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/src.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/devices/views.h"
#include "engine/status.h"
#include "json/writer.h"
#include "shared/fping_loop.h"
#include "store/records.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  std::vector<pelmo_core::store::Device> devices;
  std::vector<pelmo_core::engine::DeviceStatus> statuses;
};

Fixture make_fixture(int count) {
  Fixture f;
  for (int i = 0; i < count; ++i) {
    pelmo_core::store::Device d;
    d.id = static_cast<std::uint32_t>(i + 1);
    d.name = fmt::format("device-{:05}", i);
    d.address = *pelmo_core::net::parse_ip(fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256));
    d.tags = {"bench", i % 2 == 0 ? "even" : "odd"};
    d.notes = i % 10 == 0 ? "a \"quoted\" note\nover two lines" : "a device of the benchmark";
    d.map_x = i * 1.5;
    d.map_y = i * 0.5;
    f.devices.push_back(std::move(d));
    pelmo_core::engine::DeviceStatus s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.state_age_s = static_cast<std::uint64_t>(i % 600);
    s.since = 1'780'000'000 + static_cast<std::uint64_t>(i);
    s.last_rtt_ms = 0.25 + i % 97 * 0.125;
    s.loss_pct = static_cast<float>(i % 7) * 1.5f;
    s.sent = 1000 + static_cast<std::uint64_t>(i);
    s.received = 990 + static_cast<std::uint64_t>(i);
    f.statuses.push_back(s);
  }
  return f;
}

// The best rate of `rounds` runs of `write`, which returns the bytes it wrote.
double best_mb_per_s(int rounds, const std::function<std::size_t()>& write) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const std::size_t bytes = write();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / 1e6 / s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  const Fixture f = make_fixture(count);
  std::vector<pelmod::api::DeviceView> views;
  for (std::size_t i = 0; i < f.devices.size(); ++i) views.push_back({f.devices[i], &f.statuses[i]});

  std::string ours;
  auto write_ours = [&] {
    ours.clear();
    pelmo_core::json::Writer w(ours);
    pelmo_core::json::write(w, views);
    return ours.size();
  };
  write_ours();
  const std::size_t answer_bytes = ours.size();
  // A fresh string each round: what a handler does that cannot keep its buffer.
  auto write_fresh = [&] {
    std::string out;
    pelmo_core::json::Writer w(out);
    pelmo_core::json::write(w, views);
    return out.size();
  };

  const boost::json::value boost_tree = boost::json::parse(ours);
  const nlohmann::ordered_json nlohmann_tree = nlohmann::ordered_json::parse(ours);
  auto write_boost = [&] { return boost::json::serialize(boost_tree).size(); };
  auto write_nlohmann = [&] { return nlohmann_tree.dump().size(); };

  const double pelmo = best_mb_per_s(rounds, write_ours);
  const double fresh = best_mb_per_s(rounds, write_fresh);
  const double boost = best_mb_per_s(rounds, write_boost);
  const double nlohmann = best_mb_per_s(rounds, write_nlohmann);
  std::printf("(shared machine: figures are noisy)\n");
  std::printf(
      "json writer, %d devices (%zu bytes): pelmo %.0f MB/s (fresh string %.0f MB/s) | Boost.JSON %.0f MB/s | "
      "nlohmann %.0f MB/s | pelmo/Boost.JSON %.2f | load average %s\n",
      count, answer_bytes, pelmo, fresh, boost, nlohmann, pelmo / boost, pelmo_bench::load_average().c_str());
  return 0;
}
