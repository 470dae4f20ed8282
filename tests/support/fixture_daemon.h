#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ip.h"

// The daemon fixture (pelmo-testd) as a separate process, for benchmarks that
// load it with many devices and read its costs from the system's accounts.
namespace pelmo_test {

// The address of device `i` (from 0): 127.1.1.1, 127.1.1.2, ... each its own.
std::string bench_address(std::uint32_t i);

// The fixture beside the running program's build folder (build/tests/pelmo-testd).
std::filesystem::path fixture_program();

// Starts `argv` with its output (both streams) to the file `log`.
std::optional<pid_t> spawn_logged(const std::vector<std::string>& argv, const std::string& log);

// CPU (ns) of a process's threads by name, from their scheduler accounts.
std::map<std::string, std::uint64_t> thread_cpu_ns(pid_t pid);
// CPU (ns) of the whole process, threads that have ended included.
std::uint64_t process_cpu_ns(pid_t pid);
std::uint64_t resident_bytes(pid_t pid);

// GET /api/status of the daemon on 127.0.0.1:`port`, or none.
std::optional<nlohmann::json> fixture_status(std::uint16_t port);

// A daemon on `data` serving 127.0.0.1:`port` in the calling thread's
// namespace, once its API answers.
std::optional<pid_t> start_fixture(const std::filesystem::path& data, std::uint16_t port);
// SIGTERM, then waits for it.
void stop_fixture(pid_t pid);

// Stores `devices` devices (bench_address each), pinged every `interval_ms`,
// into a new database in `data`, in one transaction.
bool store_bench_devices(const std::filesystem::path& data, std::uint32_t devices, std::uint32_t interval_ms);

}  // namespace pelmo_test
