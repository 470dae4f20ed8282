#pragma once

// Debian's snmpd as a test peer: started on 127.0.0.1 and [::1] at a free
// high port with a configuration and persistent folder of its own, stopped
// (and its folder removed) when the object goes away.

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/ip.h"
#include "temp_dir.h"

namespace pelmo_test {

class Snmpd {
 public:
  // Lines every agent gets: read community "public" for both loopbacks,
  // sysName "pelmo-test", and lo's (ifIndex 1) octet counters just below 2^32.
  static std::vector<std::string> default_config();

  // Starts an agent with `config` and waits until it answers. Throws
  // std::runtime_error with snmpd's own output when it cannot start.
  explicit Snmpd(std::vector<std::string> config = default_config());
  ~Snmpd();
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  // Stops the agent and starts it again on the same port with `config`
  // (sysUpTime starts over).
  void restart(std::vector<std::string> config);

  std::uint16_t port() const { return port_; }
  pelmo_core::net::SocketAddr v4() const;
  pelmo_core::net::SocketAddr v6() const;

  // True when snmpd is installed where the tests expect it.
  static bool available();

 private:
  bool launch(const std::vector<std::string>& config);  // false when the port was taken
  void stop();
  bool answers() const;

  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pelmo_test
