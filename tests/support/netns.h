#pragma once

#include <optional>
#include <string>

#include "command.h"

namespace pelmo_test {

// Why this test process cannot use network namespaces as the tests do, or
// none when it can. Asked once a process: not root, no `ip` or `nft`, or what
// the system answered when a namespace was made, entered, used (its loopback,
// a veth pair, an nft rule, a sysctl) and removed. Tests skip with this reason.
std::optional<std::string> netns_unavailable();

// A network namespace of one test, named "pelmo-<pid>-<n>" so that it is
// unique on the machine, with its loopback up. Removed with every interface
// in it when the object goes away. Throws when it cannot be made.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs `command` inside the namespace (`ip netns exec`). The command goes
  // to `sh -c` between single quotes, so it must not contain one.
  CommandResult run(const std::string& command) const;

  // While an Inside lives, the calling thread is in the namespace: sockets it
  // opens and threads it starts belong to it. Back where it was afterwards.
  class Inside {
   public:
    explicit Inside(const Netns& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int previous_ = -1;  // the thread's namespace before
  };

 private:
  std::string name_;
};

// A veth pair between two namespaces: `a_if` in `a`, `b_if` in `b`, both up,
// with the given hardware addresses (empty: the system's choice). Fixed
// addresses let a test add permanent neighbour entries, so that no first
// packet waits for address resolution.
CommandResult connect(const Netns& a, const std::string& a_if, const Netns& b, const std::string& b_if,
                      const std::string& a_mac = "", const std::string& b_mac = "");

}  // namespace pelmo_test
