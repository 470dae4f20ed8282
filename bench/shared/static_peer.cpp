/*
 * Sets up a reference web server and puts load on it, so a benchmark can compare its own server
 * with nginx sending the same bytes. StaticPeer takes a free port, writes the body and a
 * configuration under the scratch folder, starts nginx and returns from its constructor only after
 * fetching the body back intact. run_wrk then loads a URL, such as the one url() gives, and reads
 * the figures out of the text report. Failures end the program through die(), so callers get no
 * error values.
 */
#include "shared/static_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_client.h"

namespace pelmo_bench {
namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// Adds up the first capture group of each match, so the pattern must have one that holds digits.
// "connect 0, read 3, write 0, timeout 2" gives 5, and a report without such a line gives 0. The
// match points into rest, so the number is taken before rest is replaced.
std::uint64_t count_of(const std::string& report, const char* pattern) {
  std::smatch m;
  std::uint64_t sum = 0;
  std::string rest = report;
  const std::regex re(pattern);
  while (std::regex_search(rest, m, re)) {
    sum += std::stoull(m[1]);
    rest = m.suffix();
  }
  return sum;
}

}  // namespace

Load run_wrk(const std::string& url, int threads, int connections, int seconds, const std::filesystem::path& log) {
  const std::string command = fmt::format("wrk -t{} -c{} -d{}s --timeout 5s --latency {} > {} 2>&1", threads,
                                          connections, seconds, url, log.string());
  if (std::system(command.c_str()) != 0) die("wrk failed: " + command);
  std::ifstream in(log);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Load load;
  std::smatch m;
  if (std::regex_search(report, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.rps = std::stod(m[1]);
  // The percentiles stay as text because wrk writes them with a unit that changes, such as us or
  // ms.
  if (std::regex_search(report, m, std::regex(R"(\s50%\s+(\S+))"))) load.p50 = m[1];
  if (std::regex_search(report, m, std::regex(R"(\s99%\s+(\S+))"))) load.p99 = m[1];
  load.errors = count_of(report, R"((?:connect|read|write|timeout) (\d+))");
  // rps is still 0 when the line was missing or no request completed; either way there is nothing
  // to compare.
  if (load.rps == 0) die("no figures from wrk:\n" + report);
  std::fputs(report.c_str(), stdout);
  return load;
}

// The port in addr is left at 0, which makes bind pick a free one, and getsockname reads it back.
// The socket is closed before returning so that the caller's server can bind the port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) die("no free port");
  return ntohs(addr.sin_port);
}

StaticPeer::StaticPeer(const std::filesystem::path& scratch, const std::string& target, const std::string& body,
                       int workers)
    : port_(free_port()), target_(target) {
  namespace fs = std::filesystem;
  const fs::path www = scratch / "www";
  // relative_path() drops the leading slash; joining "/api/devices" as it stands would discard www
  // and name a path at the filesystem root.
  const fs::path file = www / fs::path(target).relative_path();
  fs::create_directories(file.parent_path());
  fs::create_directories(scratch / "nginx");
  // The temporary stream is closed at the end of the statement, so the body is fully written
  // before nginx starts.
  std::ofstream(file, std::ios::binary) << body;
  // nginx's workers drop root: they may walk to the answer and read it (nothing else here is secret).
  fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(www, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // The iterator doesn't yield www itself, hence the separate call above. Folders also get the
  // execute bit, without which they can't be entered.
  for (const auto& entry : fs::recursive_directory_iterator(www)) {
    fs::permissions(entry.path(), fs::perms::group_read | fs::perms::others_read |
                                      (entry.is_directory() ? fs::perms::group_exec | fs::perms::others_exec
                                                            : fs::perms::none),
                    fs::perm_options::add);
  }
  // Doubled braces come out as single ones. "daemon off" keeps nginx in the foreground, so the
  // child started below is the server itself and not a launcher that exits at once. The pid, log
  // and temporary paths lie under scratch, so no system folder has to be writable.
  std::ofstream(scratch / "nginx" / "nginx.conf") << fmt::format(R"(worker_processes {2};
daemon off;
pid {0}/nginx/nginx.pid;
error_log {0}/nginx/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/nginx;
  proxy_temp_path {0}/nginx;
  fastcgi_temp_path {0}/nginx;
  uwsgi_temp_path {0}/nginx;
  scgi_temp_path {0}/nginx;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    default_type application/json;
  }}
}}
)",
                                                                 scratch.string(), port_, workers);
  nginx_ = std::make_unique<pelmo_test::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", (scratch / "nginx").string(), "-c",
                               (scratch / "nginx" / "nginx.conf").string()},
      scratch / "nginx" / "out.log");
  if (!nginx_->started()) die("nginx did not start");
  const auto addr = *pelmo_core::net::parse_socket_addr(fmt::format("127.0.0.1:{}", port_));
  std::optional<pelmo_test::HttpAnswer> same;
  // Tries up to 100 times with 50 ms pauses, about 5 s plus the time of the fetches. The first
  // answer of any status ends the wait, and the comparison below judges it.
  for (int i = 0; i < 100 && !(same = pelmo_test::fetch(addr, {"GET", target, {}, {}, {}, true})); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!same || same->body != body) {
    die(fmt::format("nginx does not serve the same bytes (status {}): {}", same ? same->status : 0, nginx_->output()));
  }
}

std::string StaticPeer::url() const { return fmt::format("http://127.0.0.1:{}{}", port_, target_); }

void StaticPeer::stop() { nginx_->stop(); }

}  // namespace pelmo_bench
