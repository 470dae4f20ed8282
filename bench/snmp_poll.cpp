// One full SNMP poll (system group, ifTable and ifXTable columns) of a local
// snmpd by the poller, side by side with snmpbulkwalk of the same objects
// (one walk per scalar and per column, as the tool walks one subtree a run).
// Requests are counted by the agent itself (snmpInPkts), the same way for
// both; times are wall-clock medians over several rounds.
//
//   bench_snmp_poll [rounds]      default 15
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "snmp/messages.h"
#include "snmp/poll.h"
#include "snmp_driver.h"
#include "snmpd.h"

// Times two ways of reading the same SNMP objects from one agent and counts what each costs in
// requests. Each round reads the agent's packet counter, does one poll, reads the counter again,
// then does the same around a batch of child processes run one after another. The counter reads
// lie outside the timed spans, and each request figure is a difference of two reads. Any failure
// ends the program with status 1 before the figures are printed.
extern char** environ;

namespace {

using namespace pelmo_core;
using Clock = std::chrono::steady_clock;
namespace ber = snmp::ber;

const ber::Oid kSnmpInPkts{1, 3, 6, 1, 2, 1, 11, 1, 0};

// The agent's count of messages received, read with a GetRequest of our own
// (which the count includes).
std::uint64_t agent_in_packets(const net::SocketAddr& agent) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto request = snmp::poll::build_request(settings::SnmpVersion::V2c, "public", 1, false,
                                           std::span<const ber::Oid>(&kSnmpInPkts, 1));
  ber::Bytes out;
  ber::encode_message(request, out);
  sockaddr_storage ss{};
  socklen_t len = net::to_sockaddr(agent, ss);
  ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{fd, POLLIN, 0};
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t count = 0;
  if (::poll(&p, 1, 2000) == 1) {
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    // A failed recv returns -1, which becomes a length of 0 here instead of a huge unsigned size.
    auto reply = ber::decode_message(ber::ByteView(buf.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
    if (reply && !reply->varbinds.empty()) {
      if (auto* c = std::get_if<ber::Counter32>(&reply->varbinds[0].value)) count = c->value;
    }
  }
  ::close(fd);
  // The agent has counted this very request, so 0 stands for a failure: no answer within 2 s, an
  // undecodable reply or a value of another type.
  if (count == 0) {
    std::fprintf(stderr, "bench_snmp_poll: cannot read snmpInPkts\n");
    std::exit(1);
  }
  return count;
}

// Runs snmpbulkwalk once per object; answers false when a run failed.
bool bulkwalk(const net::SocketAddr& agent, const std::vector<ber::Oid>& objects) {
  std::string target = net::to_string(agent);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the tool's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  bool ok = true;
  for (const ber::Oid& oid : objects) {
    std::string text = ber::to_string(oid);
    // The argument array takes non-const pointers, so it points into the local strings, which
    // outlive the spawn call.
    char* argv[] = {const_cast<char*>("snmpbulkwalk"), const_cast<char*>("-v2c"), const_cast<char*>("-c"),
                    const_cast<char*>("public"), const_cast<char*>("-On"), target.data(), text.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "snmpbulkwalk", &actions, nullptr, argv, environ) != 0) {
      ok = false;
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // One failed run keeps the result false, yet the remaining objects are still walked.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// Sorts its own copy and needs at least one value. With an even count it takes the upper middle:
// of 4 values, the third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0 and is raised to 1, so the medians always have a
  // value.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  ::setenv("MIBS", "", 1);
  pelmo_test::Snmpd agent;
  net::SocketAddr target = agent.v4();

  // The same objects for the tool: the six scalars, then every walked column.
  std::vector<ber::Oid> objects;
  for (std::size_t i = 0; i < snmp::poll::kSystemFieldCount; ++i) {
    ber::Oid scalar = snmp::poll::system_oid(static_cast<snmp::poll::SystemField>(i));
    // Dropping the last arc puts the scalar's instance below the walk's root: 1.3.6.1.2.1.1.1.0
    // becomes 1.3.6.1.2.1.1.1.
    scalar.arcs.pop_back();
    objects.push_back(scalar);
  }
  for (bool extended : {false, true}) {
    const auto& spec = snmp::poll::table_spec(extended);
    for (std::uint32_t column : spec.columns) objects.push_back(spec.entry.child(column));
  }

  settings::SnmpSettings settings;
  settings.enabled = true;
  settings.version = settings::SnmpVersion::V2c;
  settings.port = target.port;
  // Created once, before the rounds, so its setup is in no measured time.
  auto poller = snmp::poll::Poller::create();
  if (!poller) {
    std::fprintf(stderr, "bench_snmp_poll: %s\n", poller.error().to_string().c_str());
    return 1;
  }
  pelmo_test::PollDriver driver;

  std::vector<double> ours_ms, tool_ms;
  std::uint64_t ours_requests = 0, tool_requests = 0;
  std::size_t interfaces = 0;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t before = agent_in_packets(target);
    auto start = Clock::now();
    auto run = driver.run(*poller, 1, target, settings);
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::uint64_t after = agent_in_packets(target);
    if (run.report.error) {
      std::fprintf(stderr, "bench_snmp_poll: poll failed: %s\n", run.report.error->c_str());
      return 1;
    }
    // The second read counts itself, hence the 1 taken off: reads of 100 and 113 mean 12 requests.
    // Each round overwrites the figure, so the last round's is printed.
    ours_requests = after - before - 1;
    interfaces = run.report.interfaces.size();

    before = agent_in_packets(target);
    start = Clock::now();
    if (!bulkwalk(target, objects)) {
      std::fprintf(stderr, "bench_snmp_poll: snmpbulkwalk failed\n");
      return 1;
    }
    tool_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    after = agent_in_packets(target);
    tool_requests = after - before - 1;
  }

  double ours = median(ours_ms);
  double tool = median(tool_ms);
  std::printf("agent: snmpd on %s, %zu interfaces; %d rounds; snmpbulkwalk ran %zu times a round (%.1f ms a run, "
              "process start included)\n",
              net::to_string(target).c_str(), interfaces, rounds, objects.size(),
              tool / static_cast<double>(objects.size()));
  // Both ratios divide the tool's figure by the poller's, so above 1 the tool needed more.
  std::printf("snmp_poll: pelmo requests=%llu wall_ms=%.3f | snmpbulkwalk requests=%llu wall_ms=%.3f | "
              "ratio requests=%.2f wall=%.2f\n",
              static_cast<unsigned long long>(ours_requests), ours, static_cast<unsigned long long>(tool_requests),
              tool, static_cast<double>(tool_requests) / static_cast<double>(ours_requests), tool / ours);
  return 0;
}
