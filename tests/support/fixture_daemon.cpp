/*
 * Runs the daemon fixture as a child process and reads its costs from /proc. A benchmark can first
 * fill a database with store_bench_devices; start_fixture then spawns the program on that data
 * folder and polls its status over HTTP until it answers. The pid it returns is what the CPU and
 * memory readers take, and what stop_fixture ends and reaps.
 */
#include "fixture_daemon.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "http_client.h"
#include "store/devices_maps.h"
#include "store/open.h"

extern char** environ;

namespace pelmo_test {

std::string bench_address(std::uint32_t i) {
  return fmt::format("127.{}.{}.{}", 1 + i / (254 * 254), 1 + i / 254 % 254, 1 + i % 254);
}

std::filesystem::path fixture_program() {
  // The first parent_path drops the program's name, the second its folder.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "pelmo-testd";
}

std::optional<pid_t> spawn_logged(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: stdout must already be the log when stderr becomes its
  // copy. Sharing one open file, the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int code = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return std::nullopt;
  return pid;
}

std::map<std::string, std::uint64_t> thread_cpu_ns(pid_t pid) {
  std::map<std::string, std::uint64_t> by_thread;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    stat >> on_cpu;
    // Threads can share a name, so their times add up under it.
    by_thread[name] += on_cpu;
  }
  return by_thread;
}

std::uint64_t process_cpu_ns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself hold spaces or a ')', so fields are counted from the last one; two
  // characters on starts field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Clock ticks to nanoseconds: at 100 ticks a second, 250 ticks give 2,500,000,000.
  return (utime + stime) * 1'000'000'000ULL / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  // statm counts in pages.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::optional<nlohmann::json> fixture_status(std::uint16_t port) {
  HttpRequest request;
  request.target = "/api/status";
  auto answer = fetch(pelmo_core::net::SocketAddr{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), port}, request);
  if (!answer || answer->status != 200) return std::nullopt;
  // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
  return nlohmann::json::parse(answer->body, nullptr, false);
}

void stop_fixture(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::optional<pid_t> start_fixture(const std::filesystem::path& data, std::uint16_t port) {
  auto pid = spawn_logged({fixture_program().string(), "--data", data.string(), "--bind",
                           fmt::format("127.0.0.1:{}", port)},
                          (data / "daemon.log").string());
  if (!pid) return std::nullopt;
  // 600 pauses of 50 ms: about 30 seconds, plus the time the requests take.
  for (int i = 0; i < 600; ++i) {
    if (fixture_status(port)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The caller gets no pid on this path, so the child must be ended and reaped here.
  stop_fixture(*pid);
  return std::nullopt;
}

bool store_bench_devices(const std::filesystem::path& data, std::uint32_t devices, std::uint32_t interval_ms) {
  auto db = pelmo_core::store::open(data / "pelmo.sqlite");
  if (!db) return false;
  // One transaction: each statement would otherwise commit on its own.
  if (!db->execute_batch("BEGIN")) return false;
  for (std::uint32_t i = 0; i < devices; ++i) {
    pelmo_core::store::DeviceInput input;
    input.name = fmt::format("device {}", i + 1);
    input.address = bench_address(i);
    input.ping = pelmo_core::settings::PingSettings{true, interval_ms, 1000, 3, 2};
    if (!pelmo_core::store::insert_device(*db, input)) return false;
  }
  return static_cast<bool>(db->execute_batch("COMMIT"));
}

}  // namespace pelmo_test
