// The live stream under load: the daemon fixture (pelmo-testd) with N stored
// devices, each its own 127.x.y.z address pinged once a second inside a network
// namespace the benchmark makes, and C WebSocket clients on loopback reading
// /api/stream. A block of devices is made to fail and recover in turns (an nft
// drop rule), so that "status_changed" messages flow. Figures: the daemon's CPU
// per second with the clients (and above its cost without them), its resident
// memory per client, and the p99 delay of a "status_changed" message from its
// first arrival at any client to its arrival at the last one.
// Usage: stream_clients [--devices N] [--clients C] [--seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "fixture_daemon.h"
#include "netns.h"
#include "shared/fping_loop.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct Options {
  std::uint32_t devices = 10000;
  std::uint32_t clients = 1000;
  int seconds = 20;
};

constexpr std::uint16_t kPort = 18080;
constexpr auto kWarmUp = 8s;
constexpr auto kMostLoading = 300s;
constexpr auto kFlapHalf = 5s;  // devices dropped this long, then answered as long
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// When each "status_changed" text reached the clients.
struct Arrivals {
  Steady::time_point first;
  Steady::time_point last;
  std::uint32_t clients = 0;
};

struct Tally {
  std::mutex mutex;
  std::map<std::string, Arrivals> changes;
  std::atomic<std::uint64_t> status_messages{0};
  std::atomic<std::uint64_t> status_bytes{0};
  std::atomic<std::uint32_t> open{0};
  std::atomic<std::uint32_t> failed{0};
  std::atomic<bool> counting{false};

  void arrived(std::string text) {
    auto now = Steady::now();
    std::lock_guard lock(mutex);
    auto [it, added] = changes.try_emplace(std::move(text), Arrivals{now, now, 0});
    it->second.last = now;
    ++it->second.clients;
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> client(Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  websocket::stream<asio::ip::tcp::socket> ws(executor);
  auto [connect_ec] = co_await ws.next_layer().async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), kPort), kAwait);
  if (connect_ec) {
    ++tally.failed;
    co_return;
  }
  ws.read_message_max(64 * 1024 * 1024);
  auto [shake_ec] = co_await ws.async_handshake(fmt::format("127.0.0.1:{}", kPort), "/api/stream", kAwait);
  if (shake_ec) {
    ++tally.failed;
    co_return;
  }
  ++tally.open;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    if (ec) break;
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (text.find(R"("type":"status_changed")") != std::string_view::npos) {
      tally.arrived(std::string(text));
    } else if (text.starts_with(R"({"devices":)") && tally.counting) {
      ++tally.status_messages;
      tally.status_bytes += n;
    }
    buffer.consume(buffer.size());
  }
  --tally.open;
}

#pragma GCC diagnostic pop

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The daemon's CPU share (CPU seconds per second) over `window`.
double cpu_per_second(pid_t pid, std::chrono::seconds window) {
  auto cpu0 = pelmo_test::process_cpu_ns(pid);
  auto t0 = Steady::now();
  std::this_thread::sleep_for(window);
  auto cpu1 = pelmo_test::process_cpu_ns(pid);
  return static_cast<double>(cpu1 - cpu0) / 1e9 / std::chrono::duration<double>(Steady::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&]() -> long { return i + 1 < argc ? std::strtol(argv[++i], nullptr, 10) : 0; };
    if (arg == "--devices") {
      options.devices = static_cast<std::uint32_t>(std::clamp<long>(number(), 1, 60000));
    } else if (arg == "--clients") {
      options.clients = static_cast<std::uint32_t>(std::clamp<long>(number(), 1, 20000));
    } else if (arg == "--seconds") {
      options.seconds = static_cast<int>(std::max<long>(number(), 2));
    } else {
      std::fprintf(stderr, "usage: stream_clients [--devices N] [--clients C] [--seconds S]\n");
      return 2;
    }
  }
  if (auto why = pelmo_test::netns_unavailable()) {
    std::fprintf(stderr, "stream_clients: %s\n", why->c_str());
    return 1;
  }
  // The daemon inherits the limit: its devices' files and the clients' sockets need room.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  rlimit more{65536, 65536};
  if (files.rlim_max < more.rlim_max) setrlimit(RLIMIT_NOFILE, &more);

  pelmo_test::Netns ns;
  pelmo_test::Netns::Inside inside(ns);
  pelmo_test::TempDir data;
  if (!pelmo_test::store_bench_devices(data.path(), options.devices, 1000)) {
    std::fprintf(stderr, "stream_clients: cannot store the devices\n");
    return 1;
  }
  auto pid = pelmo_test::start_fixture(data.path(), kPort);
  if (!pid) {
    std::fprintf(stderr, "stream_clients: the daemon fixture %s did not start\n",
                 pelmo_test::fixture_program().c_str());
    return 1;
  }
  auto loading = Steady::now();
  while (Steady::now() - loading < kMostLoading) {
    auto status = pelmo_test::fixture_status(kPort);
    if (status && !status->is_discarded() && (*status)["devices"].get<std::uint64_t>() == options.devices) break;
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(kWarmUp);
  const std::chrono::seconds window(options.seconds);
  const std::uint64_t resident_alone = pelmo_test::resident_bytes(*pid);
  const double cpu_alone = cpu_per_second(*pid, window);

  // The flapping block: the first 64 devices' addresses, 127.1.1.1 to 127.1.1.64.
  std::atomic<bool> flapping{true};
  ns.run("nft add table inet bench && nft add chain inet bench out { type filter hook output priority 0 \\; }");
  std::thread flapper([&] {
    while (flapping) {
      ns.run("nft add rule inet bench out ip daddr 127.1.1.0/26 icmp type echo-request drop");
      std::this_thread::sleep_for(kFlapHalf);
      ns.run("nft flush chain inet bench out");
      std::this_thread::sleep_for(kFlapHalf);
    }
  });

  Tally tally;
  asio::io_context io;
  for (std::uint32_t i = 0; i < options.clients; ++i) asio::co_spawn(io, client(tally), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  auto opening = Steady::now();
  while (tally.open + tally.failed < options.clients && Steady::now() - opening < 60s) std::this_thread::sleep_for(50ms);
  std::printf("stream_clients: %u of %u clients open (%u refused) in %.1f s\n", tally.open.load(), options.clients,
              tally.failed.load(), std::chrono::duration<double>(Steady::now() - opening).count());
  std::this_thread::sleep_for(kWarmUp);
  {
    std::lock_guard lock(tally.mutex);
    tally.changes.clear();
  }
  tally.counting = true;
  const double cpu_streaming = cpu_per_second(*pid, window);
  tally.counting = false;
  const std::uint64_t resident_streaming = pelmo_test::resident_bytes(*pid);
  // Let the last messages of the window arrive everywhere.
  std::this_thread::sleep_for(3s);

  std::vector<double> delays_ms;
  std::uint32_t partial = 0;
  {
    std::lock_guard lock(tally.mutex);
    for (const auto& [text, arrivals] : tally.changes) {
      if (arrivals.clients < tally.open) {
        ++partial;
        continue;
      }
      delays_ms.push_back(std::chrono::duration<double, std::milli>(arrivals.last - arrivals.first).count());
    }
  }
  const std::uint32_t clients_open = tally.open;
  flapping = false;
  flapper.join();
  pelmo_test::stop_fixture(*pid);
  io.stop();
  for (auto& t : threads) t.join();

  const double per_client =
      clients_open == 0 ? 0
                        : (static_cast<double>(resident_streaming) - static_cast<double>(resident_alone)) /
                              static_cast<double>(clients_open);
  const double messages_per_s = static_cast<double>(tally.status_messages) / static_cast<double>(options.seconds);
  const double mb_per_s = static_cast<double>(tally.status_bytes) / 1e6 / static_cast<double>(options.seconds);
  std::printf("daemon alone: cpu %.3f s/s, resident %.1f MB\n", cpu_alone, static_cast<double>(resident_alone) / 1e6);
  std::printf("with %u clients: cpu %.3f s/s, resident %.1f MB; status messages %.0f/s (%.1f MB/s) over all "
              "clients; %zu status_changed texts reached every client, %u did not\n",
              clients_open, cpu_streaming, static_cast<double>(resident_streaming) / 1e6, messages_per_s, mb_per_s,
              delays_ms.size(), partial);
  // With no message that reached every client there is no delay to give.
  auto delay = [&](double p) {
    return delays_ms.empty() ? std::string("none") : fmt::format("{:.1f}", percentile(delays_ms, p));
  };
  std::printf("stream_clients: devices=%u clients=%u cpu_s_per_s=%.3f cpu_s_per_s_over_alone=%.3f "
              "resident_bytes_per_client=%.0f status_changed_p99_ms=%s status_changed_p50_ms=%s "
              "status_changed_partial=%u load=%s\n",
              options.devices, clients_open, cpu_streaming, cpu_streaming - cpu_alone, per_client,
              delay(0.99).c_str(), delay(0.50).c_str(), partial, pelmo_bench::load_average().c_str());
  return 0;
}
