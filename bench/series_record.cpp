// Recording ping results into 10,000 device series files (the desktop's four
// tiers) and reading a full tier back with plain file reads, as the API does.
// Usage: series_record [devices] [seconds recorded per device]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "series/format.h"
#include "series/read.h"
#include "series/series_store.h"
#include "base/splitmix.h"

using namespace pelmo_core;
using namespace pelmo_core::series;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bench's own folder, removed with every series file in it at the end.
struct Scratch {
  std::filesystem::path path;
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
  // pattern holds the real folder name afterwards.
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The same n gives the same value, so runs can be compared. 0xFFFF marks a lost ping; other values
// are tenths of a millisecond. A mixed r of 1234 gives 1234 % 400 + 20 = 54, or 5.4 ms, while r =
// 1250 is a multiple of 50 and counts as lost.
std::uint16_t value_of(std::uint64_t n) {
  std::uint64_t r = splitmix64(n);
  return r % 50 == 0 ? 0xFFFF : static_cast<std::uint16_t>(r % 400 + 20);  // 2 ms to 42 ms, 2% lost
}

// Fills every slot of every tier: hourly samples for the year, 5-minute ones
// for the last month, 10-second ones for the last day, then each second of the last hour.
void fill_all_tiers(SeriesFile& series, std::uint64_t end) {
  std::uint64_t n = 0;
  // The range excludes to, so the second where one run ends and the next begins is recorded once.
  // n is shared by the four runs, which keeps the values from starting over.
  auto run = [&](std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    for (std::uint64_t t = from; t < to; t += step) series.record(t, value_of(++n));
  };
  // The runs go from oldest to newest and end at end - 1. They make 8,040 hourly, 8,640
  // five-minute, 8,280 ten-second and 3,600 one-second records.
  run(end - 366 * 86400, end - 31 * 86400, 3600);
  run(end - 31 * 86400, end - 86400, 300);
  run(end - 86400, end - 3600, 10);
  run(end - 3600, end, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t devices = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 10000;
  // At least 2 seconds, because the first is timed apart and the steady rate covers seconds - 1 of
  // them; with 1 there would be no points to rate.
  const std::uint64_t seconds =
      std::max<std::uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60, 2);
  const auto tiers = desktop_tiers();
  const std::uint64_t start_time = 1'700'000'000;

  // Bytes each record touches: every tier's slot plus its 8-byte last written
  // time; the floor is the slots alone.
  std::uint64_t slot_bytes = 0;
  for (std::size_t i = 0; i < tiers.size(); ++i) slot_bytes += format::slot_size(i);
  const std::uint64_t touched = slot_bytes + 8 * tiers.size();

  // Declared before the store and the series files, so it is destroyed after them and the folder
  // goes last.
  Scratch scratch;
  auto store = SeriesStore::open(scratch.path, tiers);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().to_string());
    return 1;
  }

  auto open_start = Clock::now();
  std::vector<SeriesFile> files;
  files.reserve(devices);
  for (std::uint32_t id = 1; id <= devices; ++id) {
    auto series = store->open_device(id);
    if (!series) {
      fmt::print(stderr, "{}\n", series.error().to_string());
      return 1;
    }
    files.push_back(std::move(*series));
  }
  const double open_s = seconds_since(open_start);

  // The first second faults in each series' pages; the later ones find them mapped.
  struct Rates {
    double first, steady;
  };
  // Goes through all devices once for each second, as a live recorder would, instead of finishing
  // one device before the next. n starts at zero on each call, so the file run and the memory run
  // record the same values.
  auto record_into = [&](std::vector<SeriesFile>& all) {
    std::uint64_t n = 0;
    auto one_second = [&](std::uint64_t s) {
      for (auto& series : all) series.record(start_time + s, value_of(++n));
    };
    auto start = Clock::now();
    one_second(0);
    Rates rates{static_cast<double>(all.size()) / seconds_since(start), 0};
    start = Clock::now();
    for (std::uint64_t s = 1; s < seconds; ++s) one_second(s);
    // Leaves out the first second's points: 10,000 devices over 60 s give 590,000 points here.
    rates.steady = static_cast<double>(all.size() * (seconds - 1)) / seconds_since(start);
    return rates;
  };
  const Rates file_rate = record_into(files);

  auto flush_start = Clock::now();
  for (auto& series : files) (void)series.flush();
  const double flush_s = seconds_since(flush_start);
  std::uint64_t disk_bytes = 0;
  for (auto& entry : std::filesystem::directory_iterator(*store->folder())) {
    struct stat st {};
    // st_blocks counts allocated units of 512 bytes, so this is the space really taken on disk,
    // which for a sparse file is less than its length.
    if (::stat(entry.path().c_str(), &st) == 0)
      disk_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  // Lets go of the file-backed series before the memory run, so the two sets don't exist side by
  // side.
  files.clear();

  std::vector<SeriesFile> memory;
  memory.reserve(devices);
  // Without a folder the store keeps its series in memory; the same recording then shows what the
  // files add to the cost.
  auto memory_store = SeriesStore::open(std::nullopt, tiers);
  for (std::uint32_t id = 1; id <= devices; ++id)
    memory.push_back(std::move(*memory_store->open_device(id)));
  const Rates memory_rate = record_into(memory);
  memory.clear();

  // A full tier: one device whose every slot holds a point.
  const std::uint32_t full_id = devices + 1;
  // 400 days on, so even the oldest hourly sample, 366 days before end, lies 34 days after
  // start_time.
  const std::uint64_t end = start_time + 400 * 86400;
  auto full = store->open_device(full_id);
  if (!full) return 1;
  fill_all_tiers(*full, end);
  const auto path = series_path(scratch.path, full_id);

  fmt::print(
      "series files: {} devices, {} tiers, {} B each, opened in {:.3f} s; {} s recorded each\n",
      devices, tiers.size(), series_size(tiers), open_s, seconds);
  auto print_rates = [](const char* what, Rates r) {
    fmt::print(
        "record into {}: {:.2f} M points/s ({:.1f} ns/point); first second {:.2f} M points/s\n",
        what, r.steady / 1e6, 1e9 / r.steady, r.first / 1e6);
  };
  print_rates("files ", file_rate);
  print_rates("memory", memory_rate);
  fmt::print(
      "bytes touched per point: {} (slots {} + last written times {}), floor {} (slot sizes)\n",
      touched, slot_bytes, touched - slot_bytes, slot_bytes);
  fmt::print("flush of every file: {:.3f} s; disk used: {:.1f} MiB\n", flush_s,
             disk_bytes / 1048576.0);

  std::string summary;
  for (std::uint8_t tier = 0; tier < tiers.size(); ++tier) {
    const int reads = 200;
    std::size_t points = 0;
    auto start = Clock::now();
    for (int i = 0; i < reads; ++i) {
      // The result has two layers, and both must hold a value: the outer one carries failure, the
      // inner one whether there is a tier to return.
      auto read = read_tier_from_file(path, tier, tiers[tier].slots);
      if (!read || !*read) {
        fmt::print(stderr, "tier {} did not read\n", tier);
        return 1;
      }
      points = (*read)->points.size();
    }
    // Mean of one read in microseconds: 200 reads in 0.02 s give 100 us.
    const double file_us = seconds_since(start) / reads * 1e6;
    start = Clock::now();
    for (int i = 0; i < reads; ++i)
      points = full->read_tier(tier, tiers[tier].slots)->points.size();
    const double map_us = seconds_since(start) / reads * 1e6;
    // Widened to 64 bits before multiplying, so the product isn't computed in a narrower type.
    const std::uint64_t area = std::uint64_t{tiers[tier].slots} * format::slot_size(tier);
    fmt::print(
        "read full tier {}: {} points, file {:.1f} us ({:.1f} ns/point), mapping {:.1f} us; "
        "bytes read per point {:.2f}, floor {}\n",
        tier, points, file_us, file_us * 1e3 / points, map_us,
        static_cast<double>(area + format::kHeaderReadSize) / points, format::slot_size(tier));
    summary += fmt::format("{}tier {} read {:.0f} us", tier == 0 ? "" : ", ", tier, file_us);
  }
  fmt::print("record {:.2f} M points/s into {} files ({} B touched/point, floor {} B); {}\n",
             file_rate.steady / 1e6, devices, touched, slot_bytes, summary);
  return 0;
}
