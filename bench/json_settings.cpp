// Writing and reading the three settings columns of many device rows, as the
// store does on every load of the devices, and parsing one large answer-shaped
// document next to nlohmann::json on the same text.
// Usage: json_settings [devices]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/tags.h"

using namespace pelmo_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0: the loops then do nothing and the document is an empty
  // array.
  const std::size_t devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;

  struct Row {
    std::string ping, snmp, tags;
  };
  std::vector<Row> rows(devices);
  auto start = Clock::now();
  for (std::size_t i = 0; i < devices; ++i) {
    // Values vary with i so the rows don't all hold the same text: the first field is false for i
    // = 0, 7, 14, the second cycles through 1000 to 1049, the SNMP port through 161, 162 and 163,
    // and the site tag through 40 names.
    settings::PingSettings ping{i % 7 != 0, 1000 + static_cast<std::uint32_t>(i % 50), 2000, 3, 2};
    settings::SnmpSettings snmp = settings::SnmpSettings::defaults();
    snmp.port = static_cast<std::uint16_t>(161 + i % 3);
    rows[i] = {ping.to_json(), snmp.to_json(),
               store::tags_to_json({"site-" + std::to_string(i % 40), "core"})};
  }
  const double write_s = seconds_since(start);

  start = Clock::now();
  std::size_t enabled = 0;
  for (const Row& row : rows) {
    auto ping = settings::PingSettings::from_json(row.ping);
    auto snmp = settings::SnmpSettings::from_json(row.snmp);
    auto tags = store::tags_from_json(row.tags);
    if (!ping || !snmp || !tags) {
      std::fprintf(stderr, "a written row did not read back\n");
      return 1;
    }
    // Adding up a field of each parsed row puts the reads to use and gives the pinged count
    // printed at the end.
    enabled += ping->enabled;
  }
  const double read_s = seconds_since(start);

  // One document holding every row, as a device list answer would.
  std::string doc;
  json::Writer w(doc);
  w.begin_array();
  for (std::size_t i = 0; i < devices; ++i) {
    w.begin_object();
    w.key("id").u64(i + 1);
    w.key("name").string(fmt::format("device-{}", i));
    // The three columns already hold JSON text, so raw() nests them as values; string() would
    // quote them into string literals.
    w.key("ping").raw(rows[i].ping);
    w.key("snmp").raw(rows[i].snmp);
    w.key("tags").raw(rows[i].tags);
    w.key("map_x").f64(static_cast<double>(i) * 1.25);
    // Gives 0, 33.33… and 66.67… in turn, fractions with no exact float form, whereas map_x moves
    // in steps of 1.25 that a double holds exactly.
    w.key("loss_pct").f32(static_cast<float>(i % 3) * 100.0f / 3.0f);
    w.end_object();
  }
  w.end_array();

  start = Clock::now();
  auto ours = json::parse(doc);
  const double parse_s = seconds_since(start);
  start = Clock::now();
  auto theirs = nlohmann::json::parse(doc);
  const double nlohmann_s = seconds_since(start);
  // The test of ours comes first because as_array() is reached through it. nlohmann::json::parse
  // reports bad text by throwing, so theirs needs no test of its own.
  if (!ours || ours->as_array()->size() != theirs.size()) {
    std::fprintf(stderr, "the document did not parse\n");
    return 1;
  }

  std::printf("%zu devices (%zu pinged), document %zu bytes\n", devices, enabled, doc.size());
  std::printf("write settings %.1f ms, read settings %.1f ms, parse document %.1f ms, nlohmann %.1f ms\n",
              write_s * 1e3, read_s * 1e3, parse_s * 1e3, nlohmann_s * 1e3);
}
