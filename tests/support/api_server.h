#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/ip.h"
#include "server/runtime.h"
#include "server/serve.h"

namespace pelmo_test {

// A serve loop on a runtime of its own, started from `setup` (bind to port 0
// to have the system choose one). The constructor returns once the listeners
// are bound or serving has failed; the destructor stops the runtime.
class ApiServer {
 public:
  explicit ApiServer(pelmod::server::ServeSetup setup);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The bound addresses; only when serving started.
  const pelmo_core::net::SocketAddr& http() const { return listening_->http; }
  const std::optional<pelmo_core::net::SocketAddr>& https() const { return listening_->https; }
  bool serving() const { return listening_.has_value(); }
  // Serve's error (outermost message first, causes after ": ") when it failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::unique_ptr<pelmod::server::ApiRuntime> runtime_;
  std::optional<pelmod::server::Listening> listening_;
  std::optional<std::string> failure_;
};

}  // namespace pelmo_test
