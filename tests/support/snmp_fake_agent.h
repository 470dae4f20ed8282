#pragma once

// A small SNMP agent for tests: a table of objects that answers Get, GetNext
// and GetBulk the way v1 and v2c agents do, and a UDP socket on loopback that
// serves it (or lets the test answer, or stay silent).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/ip.h"
#include "snmp/ber.h"

namespace pelmo_test {

namespace ber = pelmo_core::snmp::ber;

class FakeMib {
 public:
  void set(ber::Oid oid, ber::SnmpValue value) { objects_[std::move(oid)] = std::move(value); }
  void erase(const ber::Oid& oid) { objects_.erase(oid); }

  // The six system-group scalars with fixed values (sysName "fake-agent").
  void add_system_group();
  // An interface row in ifTable (when `descr` is given) and ifXTable (when
  // `name` is given), with its octet counters.
  void add_interface(std::uint32_t index, std::optional<std::string> descr, std::optional<std::string> name,
                     std::uint64_t in_octets, std::uint64_t out_octets);

  // The agent's answer to `request` (a Response with the request's id and
  // community). v1 answers a missing object with noSuchName and the binding's
  // index; v2c with an exception value.
  ber::SnmpMessage answer(const ber::SnmpMessage& request) const;

 private:
  std::optional<std::pair<ber::Oid, ber::SnmpValue>> next_after(const ber::Oid& oid) const;

  std::map<ber::Oid, ber::SnmpValue> objects_;
};

// The same agent over UDP on a loopback address with a free port.
class FakeAgent {
 public:
  // What to do with one request: the response to send, or none for silence.
  using Responder = std::function<std::optional<ber::SnmpMessage>(const ber::SnmpMessage& request)>;

  explicit FakeAgent(bool v6 = false);
  // An agent on `address` (any address of 127.0.0.0/8, or ::1).
  explicit FakeAgent(pelmo_core::net::IpAddr address);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  pelmo_core::net::SocketAddr address() const { return address_; }
  FakeMib& mib() { return mib_; }
  // Replaces the answers of the table (the default) by the test's own.
  void respond_with(Responder responder) { responder_ = std::move(responder); }

  // Answers every request waiting on the socket; the number of requests read.
  int serve();
  // Sends `datagram` to `to` from this agent's socket.
  void send_raw(const ber::Bytes& datagram, const pelmo_core::net::SocketAddr& to);
  // Requests read so far, and the last one.
  int requests() const { return requests_; }
  const std::optional<ber::SnmpMessage>& last_request() const { return last_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  pelmo_core::net::SocketAddr address_;
  FakeMib mib_;
  Responder responder_;
  int requests_ = 0;
  std::optional<ber::SnmpMessage> last_;
};

}  // namespace pelmo_test
