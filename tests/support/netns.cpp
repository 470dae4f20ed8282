#include "netns.h"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <unistd.h>

#include "temp_dir.h"

namespace pelmo_test {

namespace {

CommandResult sh(const std::string& command) { return run_command(command); }
bool ok(const CommandResult& result) { return result.status == 0; }

}  // namespace

std::optional<std::string> netns_unavailable() {
  if (!is_root()) return "needs root to make network namespaces";
  if (!ok(sh("command -v ip && command -v nft"))) return "needs ip (iproute2) and nft (nftables)";
  return std::nullopt;
}

Netns::Netns() {
  static std::atomic<int> made{0};
  name_ = "pelmo-" + std::to_string(getpid()) + "-" + std::to_string(made.fetch_add(1));
  if (auto added = sh("ip netns add " + name_); !ok(added)) {
    throw std::runtime_error("ip netns add " + name_ + ": " + added.output);
  }
  if (auto up = run("ip link set lo up"); !ok(up)) {
    sh("ip netns del " + name_);
    throw std::runtime_error("loopback of " + name_ + ": " + up.output);
  }
}

Netns::~Netns() { sh("ip netns del " + name_); }

CommandResult Netns::run(const std::string& command) const {
  return sh("ip netns exec " + name_ + " sh -c '" + command + "'");
}

Netns::Inside::Inside(const Netns& ns) {
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = previous_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
  if (!entered) {
    if (previous_ >= 0) close(previous_);
    throw std::runtime_error("cannot enter network namespace " + ns.name());
  }
}

Netns::Inside::~Inside() {
  setns(previous_, CLONE_NEWNET);
  close(previous_);
}

CommandResult connect(const Netns& a, const std::string& a_if, const Netns& b, const std::string& b_if,
                      const std::string& a_mac, const std::string& b_mac) {
  auto address = [](const std::string& mac) { return mac.empty() ? std::string() : " address " + mac; };
  auto made = sh("ip -n " + a.name() + " link add " + a_if + address(a_mac) + " type veth peer name " + b_if +
                 address(b_mac) + " netns " + b.name());
  if (!ok(made)) return made;
  auto up_a = sh("ip -n " + a.name() + " link set " + a_if + " up");
  if (!ok(up_a)) return up_a;
  return sh("ip -n " + b.name() + " link set " + b_if + " up");
}

}  // namespace pelmo_test
