#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.h"

namespace pelmo_desktop_test {

// A proxy that only records: a loopback listener that every proxy variable of
// the environment names while the object lives (http_proxy, https_proxy,
// all_proxy in both cases, and no no_proxy, so not even loopback is exempt),
// answering each request with a page of its own, as a proxy that answers in a
// server's place would. Programs the test starts meanwhile inherit the same.
class ProxyEnvironment {
 public:
  ProxyEnvironment();
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  // What reached the proxy (heads and bodies), oldest first.
  std::vector<std::string> requests() const { return proxy_.requests(); }

 private:
  FakeHttpServer proxy_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace pelmo_desktop_test
