#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "temp_dir.h"

namespace pelmo_test {

// How an answer's body ends.
enum class BodyEnd {
  Length,    // with its Content-Length
  Close,     // without a length: the connection's end ends it
  CutShort,  // the full Content-Length announced, half the body sent, then closed
};

struct Answer {
  int status = 200;
  std::string body;
  BodyEnd end = BodyEnd::Length;
};

// An HTTPS server on 127.0.0.1 (a port of its own) with a certificate made
// for the test, answering GET requests by path (the whole request target) from a table. One connection
// at a time on its own thread; every answer closes its connection.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Sets the answer of `path` ("/pelmo/latest.json"); other paths get 404.
  void answer(const std::string& path, Answer answer);
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The server's certificate as PEM: the only one the client should trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // That certificate's fingerprint text, as a pin trusts it.
  const std::string& fingerprint() const { return fingerprint_; }
  // The paths asked so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(int fd);

  TempDir dir_;
  std::filesystem::path ca_file_;
  std::string fingerprint_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace pelmo_test
