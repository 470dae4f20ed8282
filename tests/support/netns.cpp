/*
 * Makes network namespaces with the `ip` tool, moves threads into them with setns and links two of
 * them by a veth pair. The availability check uses the same constructor, Inside and run() as the
 * tests, so it meets the refusals they would meet. A command fails when its status is not 0: the
 * Netns constructor turns that into an exception, while run() and connect() hand the result to the
 * caller.
 */
#include "netns.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sched.h>
#include <stdexcept>
#include <unistd.h>

#include "temp_dir.h"

namespace pelmo_test {

namespace {

CommandResult sh(const std::string& command) { return run_command(command); }
bool ok(const CommandResult& result) { return result.status == 0; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A namespace's name holds its process's id: a reason gives the name's form
// instead, so that every test process that is refused gives the same reason.
std::string without_names(const std::string& text) {
  static const std::regex name("pelmo-[0-9]+-[0-9]+");
  return std::regex_replace(text, name, "pelmo-<pid>-<n>");
}

// What the tests do in their namespaces beyond making, entering and removing
// one: a system may grant the namespace and still refuse one of these.
constexpr const char* kUses[] = {
    "ip link add p0 type veth peer name p1",
    "nft add table inet t && nft add chain inet t in \"{ type filter hook input priority 0 ; }\""
    " && nft add rule inet t in icmp type echo-request drop",
    "sysctl -qw net.ipv4.ping_group_range=\"1 0\"",
};

std::optional<std::string> ask_for_netns() {
  if (!is_root()) return "needs root to make network namespaces";
  if (!ok(sh("command -v ip && command -v nft"))) return "needs ip (iproute2) and nft (nftables)";
  try {
    Netns probe;
    // Declared after `probe`, so the thread returns to its old namespace before the probe is
    // deleted.
    Netns::Inside inside(probe);
    for (const char* use : kUses) {
      if (auto done = probe.run(use); !ok(done)) {
        return without_names("in network namespace " + probe.name() + ", " + use + ": " + trimmed(done.output));
      }
    }
  } catch (const std::exception& refused) {
    return "network namespaces cannot be used here: " + without_names(trimmed(refused.what()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> netns_unavailable() {
  // A static local is initialised once even when threads race, so later calls run no commands.
  static const std::optional<std::string> answer = ask_for_netns();
  return answer;
}

Netns::Netns() {
  // The counter separates namespaces of one process: process 4711 makes pelmo-4711-0, then
  // pelmo-4711-1.
  static std::atomic<int> made{0};
  name_ = "pelmo-" + std::to_string(getpid()) + "-" + std::to_string(made.fetch_add(1));
  if (auto added = sh("ip netns add " + name_); !ok(added)) {
    // A refused add can leave the namespace's file in /run/netns (a user
    // namespace refuses its last step).
    sh("ip netns del " + name_);
    throw std::runtime_error("ip netns add " + name_ + ": " + added.output);
  }
  if (auto up = run("ip link set lo up"); !ok(up)) {
    // The destructor does not run after a throwing constructor, so the namespace is removed here.
    sh("ip netns del " + name_);
    throw std::runtime_error("loopback of " + name_ + ": " + up.output);
  }
}

Netns::~Netns() { sh("ip netns del " + name_); }

CommandResult Netns::run(const std::string& command) const {
  return sh("ip netns exec " + name_ + " sh -c '" + command + "'");
}

Netns::Inside::Inside(const Netns& ns) {
  const std::string path = "/run/netns/" + ns.name();
  // A network namespace belongs to a thread, and /proc/self would show the main thread's. The open
  // descriptor is also the way back.
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = previous_ >= 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  bool entered = target >= 0 && setns(target, CLONE_NEWNET) == 0;
  // Saved now because close() may overwrite errno.
  int error = errno;
  if (target >= 0) close(target);
  if (!entered) {
    if (previous_ >= 0) close(previous_);
    throw std::runtime_error("cannot enter network namespace " + ns.name() + ": " + std::strerror(error));
  }
}

Netns::Inside::~Inside() {
  // setns moves only the calling thread, so an Inside must end on the thread that made it.
  setns(previous_, CLONE_NEWNET);
  close(previous_);
}

CommandResult connect(const Netns& a, const std::string& a_if, const Netns& b, const std::string& b_if,
                      const std::string& a_mac, const std::string& b_mac) {
  auto address = [](const std::string& mac) { return mac.empty() ? std::string() : " address " + mac; };
  // The peer is created directly in `b`, so neither end passes through the caller's namespace and
  // both may have the same name.
  auto made = sh("ip -n " + a.name() + " link add " + a_if + address(a_mac) + " type veth peer name " + b_if +
                 address(b_mac) + " netns " + b.name());
  if (!ok(made)) return made;
  auto up_a = sh("ip -n " + a.name() + " link set " + a_if + " up");
  if (!ok(up_a)) return up_a;
  return sh("ip -n " + b.name() + " link set " + b_if + " up");
}

}  // namespace pelmo_test
