/*
 * Construction starts the recording server, then points six proxy variables at its port and
 * removes both exemption names, saving each earlier value first; destruction puts them all back
 * while the server still exists.
 */
#include "proxy_environment.h"

#include <cstdlib>

namespace pelmo_desktop_test {
namespace {

const char* const kProxyNames[] = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
const char* const kExemptionNames[] = {"no_proxy", "NO_PROXY"};

}  // namespace

ProxyEnvironment::ProxyEnvironment()
    : proxy_(FakeHttpServer::response(200, "<!doctype html><title>proxy</title><p>the proxy's page</p>", "text/html")) {
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy_.port());
  for (const char* name : kProxyNames) {
    const char* old = std::getenv(name);
    // A variable that was unset is saved as nullopt, not as an empty string, so the destructor
    // unsets it again.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name, address.c_str(), 1);
  }
  for (const char* name : kExemptionNames) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace pelmo_desktop_test
