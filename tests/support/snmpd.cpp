/*
 * Runs snmpd as a child process and learns from real SNMP traffic when it is ready. Each launch
 * writes the configuration into the object's folder, forks, then loops until the child exits or
 * replies to a Get. A port that was taken comes back as false: the constructor then tries a new
 * port, while restart tries the same one again. Other failures throw. pid_ names the running child
 * and is -1 once that child has been reaped, so a running agent has to be stopped before the next
 * launch.
 */
#include "snmpd.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "free_port.h"
#include "snmp/ber.h"

namespace pelmo_test {

namespace {

namespace ber = pelmo_core::snmp::ber;
namespace net = pelmo_core::net;

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr int kLaunchTries = 5;
constexpr auto kStartLimit = std::chrono::seconds(10);

net::IpAddr loopback6() { return *net::parse_ip("::1"); }

// A socket address as the C API takes it.
struct Sock {
  sockaddr_storage ss{};
  socklen_t len = 0;
  explicit Sock(const net::SocketAddr& a) { len = net::to_sockaddr(a, ss); }
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Binds a UDP socket to `addr`; answers the fd or -1.
int bound(const net::SocketAddr& addr) {
  int fd = ::socket(addr.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  Sock s(addr);
  if (::bind(fd, s.ptr(), s.len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A UDP port free on both loopbacks just now.
std::uint16_t free_udp_port() {
  return pick_port([](std::uint16_t port) {
    // Both loopbacks must accept the same number, because launch gives the agent one port for its
    // IPv4 and IPv6 endpoints. The sockets are closed again before the return, so another process
    // can still take the port before snmpd binds it.
    int v4 = bound({net::IpAddr::v4(127, 0, 0, 1), port});
    if (v4 < 0) return false;
    int v6 = bound({loopback6(), port});
    ::close(v4);
    if (v6 < 0) return false;
    ::close(v6);
    return true;
  });
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string> Snmpd::default_config() {
  return {
      "rocommunity public 127.0.0.1",
      "rocommunity6 public ::1",
      "dontLogTCPWrappersConnects yes",
      "override 1.3.6.1.2.1.1.5.0 octet_str \"pelmo-test\"",
      "override 1.3.6.1.2.1.2.2.1.10.1 counter 4294967000",
      "override 1.3.6.1.2.1.2.2.1.16.1 counter 4294967295",
  };
}

bool Snmpd::available() { return ::access(kSnmpd, X_OK) == 0; }

Snmpd::Snmpd(std::vector<std::string> config) {
  for (int i = 0; i < kLaunchTries; ++i) {
    port_ = free_udp_port();
    if (launch(config)) return;
  }
  throw std::runtime_error("snmpd: could not bind a port: " + read_file(dir_ / "snmpd.log"));
}

Snmpd::~Snmpd() { stop(); }

void Snmpd::restart(std::vector<std::string> config) {
  stop();
  for (int i = 0; i < kLaunchTries; ++i) {
    if (launch(config)) return;
    // The port is fixed here, so the pause gives it time to come free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("snmpd: could not start again: " + read_file(dir_ / "snmpd.log"));
}

net::SocketAddr Snmpd::v4() const { return {net::IpAddr::v4(127, 0, 0, 1), port_}; }
net::SocketAddr Snmpd::v6() const { return {loopback6(), port_}; }

bool Snmpd::launch(const std::vector<std::string>& config) {
  auto conf = dir_ / "snmpd.conf";
  auto persist = dir_ / "persist";
  auto log = dir_ / "snmpd.log";
  {
    // The inner block closes the stream, so the whole file is on disk before the child reads it.
    std::ofstream out(conf);
    for (const auto& line : config) out << line << '\n';
  }
  std::filesystem::create_directories(persist);
  std::string persist_arg = "--persistentDir=" + persist.string();
  std::string endpoints = "udp:127.0.0.1:" + std::to_string(port_) + ",udp6:[::1]:" + std::to_string(port_);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("snmpd: fork failed");
  if (pid == 0) {
    // The agent must not outlive a test that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; one that died between fork and
    // prctl shows up here as a changed parent id.
    if (::getppid() != parent) ::_exit(127);
    ::setenv("MIBS", "", 1);
    // Truncating keeps the output of an earlier launch out of the search for the endpoint error
    // below.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(kSnmpd, "snmpd", "-f", "-Lo", "-C", "-c", conf.c_str(), persist_arg.c_str(), endpoints.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;

  auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    // With WNOHANG this gives 0 while the child runs. Once it gives the pid, the child is reaped
    // and its id may be reused, so pid_ is cleared before anything can signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string out = read_file(log);
      if (out.find("Error opening specified endpoint") != std::string::npos) return false;
      throw std::runtime_error("snmpd exited: " + out);
    }
    // The wait of up to 100 ms inside answers is the loop's pause.
    if (answers()) return true;
  }
  stop();
  throw std::runtime_error("snmpd did not answer: " + read_file(log));
}

void Snmpd::stop() {
  // Besides sparing a second stop, this keeps -1 away from kill, which would signal every process
  // the test is allowed to signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the child has exited, so its sockets are closed before restart binds the port
  // again.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool Snmpd::answers() const {
  int fd = bound({net::IpAddr::v4(127, 0, 0, 1), 0});
  if (fd < 0) return false;
  ber::SnmpMessage get;
  get.version = 1;
  get.community = {'p', 'u', 'b', 'l', 'i', 'c'};
  get.request_id = 1;
  get.varbinds.push_back({ber::Oid{1, 3, 6, 1, 2, 1, 1, 3, 0}, ber::Null{}});
  ber::Bytes out;
  ber::encode_message(get, out);
  Sock to(v4());
  ::sendto(fd, out.data(), out.size(), 0, to.ptr(), to.len);
  pollfd p{fd, POLLIN, 0};
  // An arriving reply is enough; it is not decoded.
  bool ok = ::poll(&p, 1, 100) == 1;
  ::close(fd);
  return ok;
}

}  // namespace pelmo_test
