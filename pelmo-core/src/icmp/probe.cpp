/*
 * Builds the all-zero address of a family and gives send errors fixed texts, views of string
 * literals that stay valid indefinitely.
 */
#include "icmp/probe.h"

namespace pelmo_core::icmp {

net::IpAddr unspecified(Family family) {
  return family == Family::V4 ? net::IpAddr::v4(0, 0, 0, 0) : net::IpAddr::v6({});
}

std::string_view to_string(SendError error) {
  switch (error) {
    case SendError::WouldBlock:
      return "request queue full";
    case SendError::WorkerGone:
      return "icmp worker gone";
  }
  return "icmp worker gone";
}

}  // namespace pelmo_core::icmp
