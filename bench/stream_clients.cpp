// The live stream under load: the daemon fixture (pelmo-testd) with N stored
// devices, each its own 127.x.y.z address pinged once a second inside a network
// namespace the benchmark makes, and C WebSocket clients on loopback reading
// /api/stream. A block of devices is made to fail and recover in turns (an nft
// drop rule), so that "status_changed" messages flow. The clients read raw
// frames on several threads, so that they cost little beside the daemon, and
// the benchmark's own CPU is printed beside the daemon's. Figures: the
// daemon's CPU per second with the clients (and above its cost without them)
// and per GB delivered, its resident memory per client (the kernel's socket
// buffers are not resident memory; their total is printed apart), the status
// messages received against those due, and the p50 and p99 delay of a
// "status_changed" message from its first arrival at any client to its
// arrival at the last one.
// Usage: stream_clients [--devices N] [--clients C] [--seconds S] [--threads T]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/thread.h"
#include "fixture_daemon.h"
#include "host/await.h"
#include "netns.h"
#include "shared/fping_loop.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

struct Options {
  std::uint32_t devices = 10000;
  std::uint32_t clients = 1000;
  int seconds = 20;
  int threads = static_cast<int>(std::max(2U, pelmo_core::usable_cores() / 2));
};

constexpr std::uint16_t kPort = 18080;
constexpr auto kWarmUp = 8s;
constexpr auto kMostLoading = 300s;
constexpr auto kFlapHalf = 5s;  // devices dropped this long, then answered as long
// A message's first bytes, kept to tell its kind; a "status_changed" text is
// shorter and kept whole, as the key of its arrivals.
constexpr std::size_t kKept = 256;
constexpr std::size_t kReadSize = 256 * 1024;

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
  std::atomic<std::uint64_t> bytes{0};  // every frame's, while counting
  std::atomic<std::uint32_t> open{0};
  std::atomic<std::uint32_t> failed{0};
  std::atomic<bool> counting{false};
  std::vector<std::atomic<std::uint32_t>> status_per_client;  // while counting

  explicit Tally(std::uint32_t clients) : status_per_client(clients) {}

  void arrived(std::string text) {
    auto now = Steady::now();
    std::lock_guard lock(mutex);
    auto [it, added] = changes.try_emplace(std::move(text), Arrivals{now, now, 0});
    it->second.last = now;
    ++it->second.clients;
  }
};

// Server frames of the stream, read straight from the socket: the stream's
// frames are whole messages and never masked, so a client needs only the
// lengths, and copies nothing but a message's first bytes.
class FrameReader {
 public:
  enum class Kind : std::uint8_t { Status, StatusChanged, Other, Close };

  // Takes `data`, calling `done(kind, text, frame_bytes)` for each frame that ends in it.
  template <class Done>
  void feed(const char* data, std::size_t size, Done&& done) {
    while (size > 0) {
      if (remaining_ == 0 && !in_payload_) {
        header_[header_len_++] = static_cast<std::uint8_t>(*data++);
        --size;
        if (!header_complete()) continue;
        in_payload_ = true;
        kept_.clear();
        if (remaining_ > 0) continue;
      } else {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
        if (kept_.size() < kKept) kept_.append(data, std::min(take, kKept - kept_.size()));
        data += take;
        size -= take;
        remaining_ -= take;
        if (remaining_ > 0) continue;
      }
      done(kind(), kept_, frame_bytes_);
      in_payload_ = false;
      header_len_ = 0;
    }
  }

 private:
  // Whether the header is whole; then sets the payload's length.
  bool header_complete() {
    if (header_len_ < 2) return false;
    const std::uint8_t short_len = header_[1] & 0x7F;
    const std::size_t need = short_len == 126 ? 4 : short_len == 127 ? 10 : 2;
    if (header_len_ < need) return false;
    std::uint64_t len = short_len;
    if (need > 2) {
      len = 0;
      for (std::size_t i = 2; i < need; ++i) len = len << 8 | header_[i];
    }
    remaining_ = len;
    payload_bytes_ = len;
    frame_bytes_ = need + len;
    return true;
  }

  Kind kind() const {
    if ((header_[0] & 0x0F) == 0x8) return Kind::Close;
    if (kept_.starts_with(R"({"devices":)")) return Kind::Status;
    if (payload_bytes_ <= kKept && kept_.find(R"("type":"status_changed")") != std::string::npos) {
      return Kind::StatusChanged;
    }
    return Kind::Other;
  }

  std::array<std::uint8_t, 10> header_{};
  std::size_t header_len_ = 0;
  bool in_payload_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t frame_bytes_ = 0;
  std::string kept_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> client(Tally& tally, std::uint32_t index) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [connect_ec] =
      co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), kPort), pelmod::kAwait);
  if (connect_ec) {
    ++tally.failed;
    co_return;
  }
  const std::string opening = fmt::format(
      "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      kPort);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(opening), pelmod::kAwait);
  asio::streambuf head;
  auto [head_ec, head_size] = co_await asio::async_read_until(socket, head, "\r\n\r\n", pelmod::kAwait);
  if (write_ec || head_ec ||
      !std::string_view(static_cast<const char*>(head.data().data()), head_size).starts_with("HTTP/1.1 101")) {
    ++tally.failed;
    co_return;
  }
  head.consume(head_size);
  ++tally.open;
  FrameReader reader;
  bool closed = false;
  auto done = [&](FrameReader::Kind kind, const std::string& text, std::uint64_t frame_bytes) {
    if (kind == FrameReader::Kind::Close) closed = true;
    if (kind == FrameReader::Kind::StatusChanged) tally.arrived(text);
    if (!tally.counting) return;
    tally.bytes += frame_bytes;
    if (kind == FrameReader::Kind::Status) {
      ++tally.status_messages;
      ++tally.status_per_client[index];
    }
  };
  reader.feed(static_cast<const char*>(head.data().data()), head.size(), done);
  std::vector<char> buffer(kReadSize);
  while (!closed) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), pelmod::kAwait);
    if (ec) break;
    reader.feed(buffer.data(), n, done);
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

std::uint64_t own_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// CPU seconds per second of the daemon and of this program over `window`.
struct CpuShare {
  double daemon = 0;
  double own = 0;
};

CpuShare cpu_per_second(pid_t pid, std::chrono::seconds window) {
  auto cpu0 = pelmo_test::process_cpu_ns(pid);
  auto own0 = own_cpu_ns();
  auto t0 = Steady::now();
  std::this_thread::sleep_for(window);
  auto cpu1 = pelmo_test::process_cpu_ns(pid);
  auto own1 = own_cpu_ns();
  const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  return {static_cast<double>(cpu1 - cpu0) / 1e9 / elapsed, static_cast<double>(own1 - own0) / 1e9 / elapsed};
}

// The memory the kernel holds for this namespace's TCP sockets (their buffers), in bytes.
std::uint64_t tcp_socket_memory() {
  std::ifstream in("/proc/thread-self/net/sockstat");
  std::string word;
  while (in >> word) {
    if (word != "TCP:") continue;
    while (in >> word && word != "mem") {
    }
    std::uint64_t pages = 0;
    in >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  }
  return 0;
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
    } else if (arg == "--threads") {
      options.threads = static_cast<int>(std::clamp<long>(number(), 1, 64));
    } else {
      std::fprintf(stderr, "usage: stream_clients [--devices N] [--clients C] [--seconds S] [--threads T]\n");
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
  const double cpu_alone = cpu_per_second(*pid, window).daemon;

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

  Tally tally(options.clients);
  asio::io_context io(options.threads);
  for (std::uint32_t i = 0; i < options.clients; ++i) asio::co_spawn(io, client(tally, i), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) threads.emplace_back([&] { io.run(); });
  auto opening = Steady::now();
  while (tally.open + tally.failed < options.clients && Steady::now() - opening < 60s) std::this_thread::sleep_for(50ms);
  std::printf("stream_clients: %u of %u clients open (%u refused) in %.1f s\n", tally.open.load(), options.clients,
              tally.failed.load(), std::chrono::duration<double>(Steady::now() - opening).count());
  std::this_thread::sleep_for(kWarmUp);
  const std::uint32_t clients_at_start = tally.open;
  const Steady::time_point window_start = Steady::now();
  tally.counting = true;
  const CpuShare cpu_streaming = cpu_per_second(*pid, window);
  tally.counting = false;
  const Steady::time_point window_end = Steady::now();
  const std::uint64_t resident_streaming = pelmo_test::resident_bytes(*pid);
  const std::uint64_t socket_memory = tcp_socket_memory();
  // Let the last messages of the window arrive everywhere.
  std::this_thread::sleep_for(3s);

  // The "status_changed" texts first seen inside the window.
  std::vector<double> delays_ms;
  std::uint32_t partial = 0;
  {
    std::lock_guard lock(tally.mutex);
    for (const auto& [text, arrivals] : tally.changes) {
      if (arrivals.first < window_start || arrivals.first > window_end) continue;
      if (arrivals.clients < clients_at_start) {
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

  // A client is short when it got fewer status messages than whole seconds in the window.
  std::uint32_t short_clients = 0;
  std::uint32_t fewest = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t i = 0; i < options.clients; ++i) {
    const std::uint32_t got = tally.status_per_client[i];
    fewest = std::min(fewest, got);
    if (got + 1 < static_cast<std::uint32_t>(options.seconds)) ++short_clients;
  }
  const double seconds = std::chrono::duration<double>(window_end - window_start).count();
  const double per_client =
      clients_open == 0 ? 0
                        : (static_cast<double>(resident_streaming) - static_cast<double>(resident_alone)) /
                              static_cast<double>(clients_open);
  const double gb = static_cast<double>(tally.bytes) / 1e9;
  const double cpu_per_gb = gb > 0 ? cpu_streaming.daemon * seconds / gb : 0;
  const double due = static_cast<double>(clients_at_start) * seconds;
  std::printf("daemon alone: cpu %.3f s/s, resident %.1f MB\n", cpu_alone, static_cast<double>(resident_alone) / 1e6);
  std::printf("with %u clients: daemon cpu %.3f s/s, benchmark cpu %.3f s/s on %d threads, resident %.1f MB, "
              "socket buffers %.1f MB; delivered %.1f MB/s; status messages %.0f of about %.0f due (fewest at a "
              "client %u, %u clients short); %zu status_changed texts reached every client, %u did not\n",
              clients_open, cpu_streaming.daemon, cpu_streaming.own, options.threads,
              static_cast<double>(resident_streaming) / 1e6, static_cast<double>(socket_memory) / 1e6,
              gb * 1e3 / seconds, static_cast<double>(tally.status_messages), due, fewest, short_clients,
              delays_ms.size(), partial);
  // With no message that reached every client there is no delay to give.
  auto delay = [&](double p) {
    return delays_ms.empty() ? std::string("none") : fmt::format("{:.1f}", percentile(delays_ms, p));
  };
  std::printf("stream_clients: devices=%u clients=%u cpu_s_per_s=%.3f cpu_s_per_s_over_alone=%.3f "
              "bench_cpu_s_per_s=%.3f cpu_s_per_gb=%.3f resident_bytes_per_client=%.0f status_delivered=%.4f "
              "clients_short=%u status_changed_p99_ms=%s status_changed_p50_ms=%s status_changed_partial=%u "
              "load=%s\n",
              options.devices, clients_open, cpu_streaming.daemon, cpu_streaming.daemon - cpu_alone,
              cpu_streaming.own, cpu_per_gb, per_client, due > 0 ? static_cast<double>(tally.status_messages) / due : 0,
              short_clients, delay(0.99).c_str(), delay(0.50).c_str(), partial, pelmo_bench::load_average().c_str());
  return 0;
}
