// The ICMP echo workers on Linux: one thread per address family over an ICMP
// datagram socket ("ping socket") where net.ipv4.ping_group_range admits the
// process's group, else over a raw socket. The engine queues requests and
// signals an eventfd; the worker sends, matches what comes back against the
// echoes it has in flight, ends unanswered echoes at their time-out, and hands
// every outcome back through the reply queue.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <span>
#include <sstream>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "icmp/inline_probe.h"
#include "icmp/probe.h"
#include "icmp/reply_queue.h"
#include "icmp/wire.h"
#include "base/fd.h"
#include "base/private_file.h"
#include "io/poller.h"
#include "io/waker.h"
#include "base/thread.h"

namespace pelmo_core::icmp {
namespace {

using Clock = std::chrono::steady_clock;

// Receive buffer of each socket; large enough for a burst of replies from
// thousands of devices answering in the same millisecond.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// Messages taken per receive call, and the room for each: an echo reply is 60
// bytes with its IPv4 header, an error report at most 576 (IPv4) or 1280 (IPv6).
constexpr std::size_t kBatch = 32;
constexpr std::size_t kMessageRoom = 1280;
// How much later than an echo's time-out the worker may notice it.
constexpr std::chrono::milliseconds kWaitSlack{1};
// Error reports read from a datagram socket's error queue per wake-up, at most.
constexpr int kMaxErrorReads = 256;
// Room for the system's receive time of one message.
constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(timespec));

enum : std::uint64_t { kTokenRequests = 0, kTokenSocket = 1 };


struct EchoRequest {
  net::IpAddr target;
  std::uint16_t seq = 0;
  std::uint8_t ttl = 64;
  std::uint32_t timeout_ms = 0;
};

// The requests from the engine to one worker. The engine wakes the worker only
// when it has not been woken since it last took the queue.
class RequestQueue {
 public:
  explicit RequestQueue(io::Waker wake) : wake_(std::move(wake)) {}

  std::expected<void, SendError> push(const EchoRequest& request) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(SendError::WorkerGone);
      queue_.push_back(request);
      wake = !signalled_;
      signalled_ = true;
    }
    if (wake) wake_.wake();
    return {};
  }

  // Swaps the waiting requests into `out` (emptied first); false once closed.
  bool take(std::vector<EchoRequest>& out) {
    wake_.reset();
    out.clear();
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    signalled_ = false;
    return !closed_;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.wake();
  }

  int fd() const { return wake_.fd(); }

 private:
  io::Waker wake_;
  std::mutex mutex_;
  std::vector<EchoRequest> queue_;  // guarded by mutex_
  bool signalled_ = false;          // guarded by mutex_: a wake-up is on its way
  bool closed_ = false;             // guarded by mutex_
};

struct OpenedSocket {
  Fd fd;
  bool datagram = false;
  std::uint16_t identifier = 0;
};

int domain_of(Family family) { return family == Family::V4 ? AF_INET : AF_INET6; }
int protocol_of(Family family) { return family == Family::V4 ? IPPROTO_ICMP : IPPROTO_ICMPV6; }

// The identifier of the next worker of a family: the low 16 bits of the
// process id with bit 0 set, then the next odd values for further engines of
// the same process, so that their raw sockets never take each other's replies.
std::uint16_t next_identifier(Family family) {
  static std::atomic<std::uint16_t> made[2];
  std::uint16_t base = static_cast<std::uint16_t>(static_cast<unsigned>(getpid()) | 1U);
  std::uint16_t n = made[static_cast<int>(family)].fetch_add(1);
  return static_cast<std::uint16_t>(base + 2U * n);
}

std::string ping_group_range() {
  constexpr std::size_t kLimit = 64;
  auto read = pelmo_core::read_file("/proc/sys/net/ipv4/ping_group_range", kLimit);
  if (!read) return "unreadable";
  std::istringstream in(std::string(read->begin(), read->end()));
  std::string low;
  std::string high;
  if (!(in >> low >> high)) return "unreadable";
  return low + " " + high;
}

// A datagram socket's identifier is its local "port": ask for ours, and take
// what the system gives when another socket already has it.
Result<std::uint16_t> bind_identifier(int fd, Family family, std::uint16_t wanted) {
  sockaddr_storage address{};
  socklen_t length = 0;
  for (std::uint16_t id : {wanted, std::uint16_t{0}}) {
    address = {};
    if (family == Family::V4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(id);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(id);
      length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    if (errno != EADDRINUSE || id == 0) return fail(os_error("bind", errno));
  }
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(os_error("getsockname", errno));
  }
  std::uint16_t port = family == Family::V4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
  return ntohs(port);
}

void enlarge_receive_buffer(int fd) {
  int bytes = kReceiveBufferBytes;
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; else as much as allowed.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// Has the system note when each message arrived, so that a message read late
// still measures its round trip. Without it the time of reading serves.
void stamp_arrivals(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// Lets through only what can be about an echo: replies and error reports.
Result<void> filter_raw(int fd, Family family) {
  if (family == Family::V4) {
    icmp_filter filter{};
    filter.data = ~0U;
    for (std::uint8_t type : {wire::kEchoReplyV4, wire::kUnreachableV4, wire::kTimeExceededV4,
                              wire::kParameterProblemV4}) {
      filter.data &= ~(1U << type);
    }
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
      return fail(os_error("ICMP filter", errno));
    }
    return {};
  }
  icmp6_filter filter{};
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (std::uint8_t type : {wire::kEchoReplyV6, wire::kUnreachableV6, wire::kTimeExceededV6,
                            wire::kParameterProblemV6}) {
    ICMP6_FILTER_SETPASS(type, &filter);
  }
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
    return fail(os_error("ICMPv6 filter", errno));
  }
  return {};
}

Result<OpenedSocket> open_socket(Family family) {
  std::uint16_t wanted = next_identifier(family);
  int kinds = SOCK_NONBLOCK | SOCK_CLOEXEC;
  std::string datagram_reason;
  if (int fd = ::socket(domain_of(family), SOCK_DGRAM | kinds, protocol_of(family)); fd >= 0) {
    OpenedSocket opened{Fd(fd), true, 0};
    auto id = bind_identifier(fd, family, wanted);
    if (!id) return fail(id.error());
    opened.identifier = *id;
    int on = 1;
    int level = family == Family::V4 ? SOL_IP : SOL_IPV6;
    int option = family == Family::V4 ? IP_RECVERR : IPV6_RECVERR;
    if (setsockopt(fd, level, option, &on, sizeof on) != 0) return fail(os_error("recverr", errno));
    enlarge_receive_buffer(fd);
    stamp_arrivals(fd);
    return opened;
  } else if (errno == EACCES) {
    datagram_reason = fmt::format("group {} is outside net.ipv4.ping_group_range ({})", getegid(),
                                  ping_group_range());
  } else {
    datagram_reason = std::strerror(errno);
  }
  int fd = ::socket(domain_of(family), SOCK_RAW | kinds, protocol_of(family));
  if (fd < 0) {
    int code = errno;
    std::string raw_reason = std::strerror(code);
    if (code == EPERM || code == EACCES) raw_reason += " (needs root or the cap_net_raw capability)";
    return fail(fmt::format("no ICMP datagram socket: {}; no raw socket: {}", datagram_reason,
                            raw_reason));
  }
  OpenedSocket opened{Fd(fd), false, wanted};
  if (auto filtered = filter_raw(fd, family); !filtered) return fail(filtered.error());
  enlarge_receive_buffer(fd);
  stamp_arrivals(fd);
  return opened;
}

net::IpAddr address_of(const sockaddr_storage& address, socklen_t length) {
  auto parsed = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
  return parsed ? parsed->ip : net::IpAddr{};
}

// One ICMP socket and the echoes it has in flight, driven by one thread at a
// time (a worker's or the engine's): it sends requests, matches what comes
// back, and ends unanswered echoes at their time-out. Outcomes gather in out().
class EchoSocket {
 public:
  EchoSocket(Family family, OpenedSocket socket)
      : family_(family), socket_(std::move(socket)), flights_(std::make_unique<Flight[]>(65536)) {
    for (auto& buffer : buffers_) buffer.resize(kMessageRoom);
  }

  int fd() const { return socket_.fd.get(); }
  std::uint16_t identifier() const { return socket_.identifier; }
  std::vector<IcmpReply>& out() { return out_; }

  std::optional<Clock::time_point> next_deadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.top().at;
  }

  // Sends the first of `requests` and those after it that share its TTL, at
  // most a batch, with one system call. Answers how many were dealt with
  // (sent, or failed with a reply); 0 when the socket is full.
  std::size_t send_batch(std::span<const EchoRequest> requests) {
    int fd = socket_.fd.get();
    std::uint8_t ttl = requests.front().ttl;
    use_ttl(ttl);
    std::size_t count = 0;
    for (; count < kBatch && count < requests.size(); ++count) {
      const EchoRequest& request = requests[count];
      if (request.ttl != ttl) break;
      batch_.messages[count] = wire::echo_request(family_, socket_.identifier, request.seq);
      batch_.vectors[count] = iovec{batch_.messages[count].data(), batch_.messages[count].size()};
      batch_.headers[count] = mmsghdr{};
      msghdr& header = batch_.headers[count].msg_hdr;
      header.msg_name = &batch_.addresses[count];
      header.msg_namelen = net::to_sockaddr(net::SocketAddr{request.target, 0}, batch_.addresses[count]);
      header.msg_iov = &batch_.vectors[count];
      header.msg_iovlen = 1;
    }
    auto sent_at = Clock::now();
    int n = sendmmsg(fd, batch_.headers.data(), static_cast<unsigned>(count), 0);
    if (n > 0) {
      for (int i = 0; i < n; ++i) start_flight(requests[static_cast<std::size_t>(i)], sent_at);
      return static_cast<std::size_t>(n);
    }
    int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return 0;
    fail_request(requests.front(), code);
    return 1;
  }

  // Sends `requests` in order, a batch per call, until the socket is full.
  // Answers how many were dealt with.
  std::size_t send_until_full(std::span<const EchoRequest> requests) {
    std::size_t done = 0;
    while (done < requests.size()) {
      std::size_t taken = send_batch(requests.subspan(done));
      if (taken == 0) break;
      done += taken;
    }
    return done;
  }

  void expire(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
      Deadline due = deadlines_.top();
      deadlines_.pop();
      Flight& flight = flights_[due.seq];
      if (!flight.active || flight.serial != due.serial) continue;
      flight.active = false;
      out_.push_back(IcmpReply{now - flight.sent_at, now, due.seq, unspecified(family_), ProbeOutcome::NoReply});
    }
  }

  // Reads everything that has arrived, also what is about no echo of ours,
  // so that a watched socket does not stay readable.
  void receive() {
    if (socket_.datagram) read_error_queue();
    std::array<mmsghdr, kBatch> headers{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_storage, kBatch> names{};
    int failures = 0;
    while (true) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = iovec{buffers_[i].data(), buffers_[i].size()};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_name = &names[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_control = controls_[i].data();
        headers[i].msg_hdr.msg_controllen = controls_[i].size();
      }
      int n = recvmmsg(socket_.fd.get(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      auto now = Clock::now();
      timespec wall_now{};
      clock_gettime(CLOCK_REALTIME, &wall_now);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A datagram socket reports a queued error report once as a failed
        // receive; its report waits on the error queue.
        if (++failures > 4) return;
        if (socket_.datagram) read_error_queue();
        continue;
      }
      for (int i = 0; i < n; ++i) {
        auto k = static_cast<std::size_t>(i);
        std::span<const std::uint8_t> bytes(buffers_[k].data(), std::min<std::size_t>(headers[i].msg_len, kMessageRoom));
        net::IpAddr from = address_of(names[k], headers[i].msg_hdr.msg_namelen);
        if (family_ == Family::V4 && !socket_.datagram) {
          auto packet = wire::strip_ipv4_header(bytes);
          if (!packet) continue;
          bytes = packet->message;
          from = packet->source;
        }
        // Datagram sockets and ICMPv6 have their checksums verified by the system.
        bool verify = family_ == Family::V4 && !socket_.datagram;
        if (auto report = wire::read_message(family_, bytes, from, socket_.identifier, verify)) {
          settle(*report, from, arrival(headers[i].msg_hdr, now, wall_now));
        }
      }
      if (static_cast<std::size_t>(n) < kBatch) return;
    }
  }

 private:
  // One echo in flight, indexed by its sequence number.
  struct Flight {
    net::IpAddr target;
    Clock::time_point sent_at;
    std::uint32_t serial = 0;  // which use of this sequence number the entry is
    bool active = false;
  };
  struct Deadline {
    Clock::time_point at;
    std::uint16_t seq = 0;
    std::uint32_t serial = 0;
    bool operator>(const Deadline& other) const { return at > other.at; }
  };

  void use_ttl(std::uint8_t ttl) {
    if (ttl == ttl_) return;
    int value = ttl;
    int level = family_ == Family::V4 ? IPPROTO_IP : IPPROTO_IPV6;
    int option = family_ == Family::V4 ? IP_TTL : IPV6_UNICAST_HOPS;
    if (setsockopt(socket_.fd.get(), level, option, &value, sizeof value) == 0) ttl_ = ttl;
  }

  // A request the system refused; its own routing may already know that the
  // target cannot be reached.
  void fail_request(const EchoRequest& request, int code) {
    ProbeOutcome outcome =
        code == ENETUNREACH || code == EHOSTUNREACH ? ProbeOutcome::Unreachable : ProbeOutcome::SendFailed;
    std::optional<std::chrono::nanoseconds> rtt;
    if (outcome != ProbeOutcome::SendFailed) rtt = std::chrono::nanoseconds::zero();
    out_.push_back(IcmpReply{rtt, Clock::now(), request.seq, unspecified(family_), outcome});
  }

  void start_flight(const EchoRequest& request, Clock::time_point sent_at) {
    Flight& flight = flights_[request.seq];
    flight.target = request.target;
    flight.sent_at = sent_at;
    flight.serial += 1;
    flight.active = true;
    deadlines_.push(Deadline{sent_at + std::chrono::milliseconds(request.timeout_ms), request.seq, flight.serial});
  }

  // When a message arrived: the system's receive time where it gave one, so
  // that a message read late still measures its round trip; else `now`.
  static Clock::time_point arrival(const msghdr& header, Clock::time_point now, const timespec& wall_now) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      auto ago = std::chrono::seconds(wall_now.tv_sec - at.tv_sec) + std::chrono::nanoseconds(wall_now.tv_nsec - at.tv_nsec);
      // A wall clock set back meanwhile says nothing useful.
      if (ago < std::chrono::nanoseconds::zero() || ago > std::chrono::seconds(60)) return now;
      return now - std::chrono::duration_cast<Clock::duration>(ago);
    }
    return now;
  }

  // Ends the echo a received message is about, when it is one of ours in flight
  // to the address the message names.
  void settle(const wire::Report& report, const net::IpAddr& from, Clock::time_point at) {
    Flight& flight = flights_[report.seq];
    if (!flight.active || flight.target != report.target) return;
    flight.active = false;
    out_.push_back(IcmpReply{std::max(at - flight.sent_at, Clock::duration::zero()), at, report.seq, from,
                             report.outcome});
  }

  // Error reports about a datagram socket's echoes: the system matched them to
  // this socket by the quoted identifier and queues the quoted echo header,
  // with the original destination as the sender's name.
  void read_error_queue() {
    std::array<std::uint8_t, 64> quoted{};
    alignas(cmsghdr) std::array<std::uint8_t, 512> control{};
    for (int reads = 0; reads < kMaxErrorReads; ++reads) {
      sockaddr_storage name{};
      iovec vector{quoted.data(), quoted.size()};
      msghdr header{};
      header.msg_name = &name;
      header.msg_namelen = sizeof name;
      header.msg_iov = &vector;
      header.msg_iovlen = 1;
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      ssize_t n = recvmsg(socket_.fd.get(), &header, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) return;
      auto at = Clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        bool is_error = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
        if (!is_error) continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP && error.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        auto seq = wire::quoted_echo_seq(
            family_, std::span<const std::uint8_t>(quoted.data(), static_cast<std::size_t>(n)),
            socket_.identifier);
        if (!seq) continue;
        ProbeOutcome outcome = wire::outcome_of(family_, error.ee_type, error.ee_code);
        if (outcome == ProbeOutcome::Ok) continue;
        // The offender's address follows the error record in the same message.
        const auto* record = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        std::size_t used = CMSG_LEN(sizeof(sock_extended_err));
        std::size_t room = c->cmsg_len > used ? std::min(c->cmsg_len - used, sizeof(sockaddr_storage)) : 0;
        sockaddr_storage offender{};
        std::memcpy(&offender, SO_EE_OFFENDER(record), room);
        net::IpAddr reporter = address_of(offender, static_cast<socklen_t>(room));
        settle(wire::Report{*seq, outcome, address_of(name, header.msg_namelen)}, reporter, at);
      }
    }
  }

  Family family_;
  OpenedSocket socket_;
  std::unique_ptr<Flight[]> flights_;  // 65536 entries, one per sequence number
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::vector<IcmpReply> out_;  // outcomes not yet handed on
  std::array<std::vector<std::uint8_t>, kBatch> buffers_;  // receive room
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControlRoom>, kBatch> controls_{};  // receive times
  struct {
    std::array<std::array<std::uint8_t, wire::kEchoSize>, kBatch> messages;
    std::array<sockaddr_storage, kBatch> addresses;
    std::array<iovec, kBatch> vectors;
    std::array<mmsghdr, kBatch> headers;
  } batch_{};  // one sendmmsg call
  std::uint8_t ttl_ = 0;  // the TTL or hop limit set on the socket; 0 = the system's default
};

// The thread side of a worker: the thread waits for requests and for the
// socket, and hands what its echo socket learnt to the reply queue.
class Worker {
 public:
  Worker(EchoSocket echo, Fd epoll, std::shared_ptr<RequestQueue> requests, std::shared_ptr<ReplyQueue> replies)
      : echo_(std::move(echo)), epoll_(std::move(epoll)), requests_(std::move(requests)), replies_(std::move(replies)) {}

  void run() {
    // Echo time-outs are soft: let the system serve nearby ones with one wake-up.
    io::set_wait_slack(kWaitSlack);
    epoll_event events[4];
    while (true) {
      timespec limit{};
      timespec* wait = nullptr;
      if (auto next = echo_.next_deadline()) {
        auto left = std::max(*next - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        wait = &limit;
      }
      int n = epoll_pwait2(epoll_.get(), events, 4, wait, nullptr);
      if (n < 0 && errno == ENOSYS) {
        int ms = wait == nullptr ? -1
                                 : static_cast<int>(limit.tv_sec * 1000 + (limit.tv_nsec + 999'999) / 1'000'000);
        n = epoll_wait(epoll_.get(), events, 4, ms);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        requests_->close();  // the worker is gone: later sends fail at once
        return;
      }
      bool socket_ready = false;
      bool requests_ready = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kTokenSocket) {
          socket_ready = true;
        } else {
          requests_ready = true;
        }
      }
      if (socket_ready) echo_.receive();
      if (requests_ready && !requests_->take(taken_)) return;
      if (requests_ready) parked_.insert(parked_.end(), taken_.begin(), taken_.end());
      send_parked();
      echo_.expire(Clock::now());
      replies_->push(echo_.out());
      echo_.out().clear();
    }
  }

 private:
  void send_parked() {
    // When the socket is full, the rest waits until it is writable.
    std::size_t done = echo_.send_until_full(parked_);
    parked_.erase(parked_.begin(), parked_.begin() + static_cast<std::ptrdiff_t>(done));
    bool want_writable = !parked_.empty();
    if (want_writable != watching_writable_) {
      epoll_event event{};
      event.events = EPOLLIN | (want_writable ? EPOLLOUT : 0U);
      event.data.u64 = kTokenSocket;
      epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, echo_.fd(), &event);
      watching_writable_ = want_writable;
    }
  }

  EchoSocket echo_;
  Fd epoll_;
  std::shared_ptr<RequestQueue> requests_;
  std::shared_ptr<ReplyQueue> replies_;
  std::vector<EchoRequest> taken_;   // reused by every take
  std::vector<EchoRequest> parked_;  // taken but not yet sent: the socket was full
  bool watching_writable_ = false;   // EPOLLOUT is watched while requests are parked
};

// The engine side of a worker.
class LinuxProbe final : public IcmpProbe {
 public:
  LinuxProbe(std::shared_ptr<RequestQueue> requests, std::shared_ptr<ReplyQueue> replies,
             NamedThread thread, std::uint16_t identifier)
      : requests_(std::move(requests)),
        replies_(std::move(replies)),
        thread_(std::move(thread)),
        identifier_(identifier) {}

  ~LinuxProbe() override {
    requests_->close();
    thread_.join();
  }

  Result<void> register_with(io::Poller&, std::uint64_t) override { return {}; }

  std::expected<void, SendError> send_echo(const net::IpAddr& target, std::uint16_t seq,
                                           std::uint8_t ttl, std::uint32_t timeout_ms) override {
    return requests_->push(EchoRequest{target, seq, ttl, timeout_ms});
  }

  void drain_replies(std::vector<IcmpReply>& out) override { replies_->drain_into(out); }

  std::uint16_t identifier() const override { return identifier_; }

 private:
  std::shared_ptr<RequestQueue> requests_;
  std::shared_ptr<ReplyQueue> replies_;
  NamedThread thread_;
  std::uint16_t identifier_;
};

// A probe without a thread: the engine's own thread sends the echoes and
// reads the socket, which it watches on its own poller. Echoes wait until a
// batch is full or the caller is done sending, and leave with one call.
class InlineProbe final : public IcmpProbe {
 public:
  explicit InlineProbe(EchoSocket echo) : echo_(std::move(echo)) { pending_.reserve(kBatch); }

  Result<void> register_with(io::Poller& poller, std::uint64_t token) override {
    return poller.watch_readable(echo_.fd(), token);
  }

  std::expected<void, SendError> send_echo(const net::IpAddr& target, std::uint16_t seq,
                                           std::uint8_t ttl, std::uint32_t timeout_ms) override {
    if (pending_.size() == kBatch) send_pending();
    // A full batch that the socket would not take: the caller tries again later.
    if (pending_.size() == kBatch) return std::unexpected(SendError::WouldBlock);
    pending_.push_back(EchoRequest{target, seq, ttl, timeout_ms});
    if (pending_.size() == kBatch) send_pending();
    return {};
  }

  void send_queued() override { send_pending(); }

  void drain_replies(std::vector<IcmpReply>& out) override {
    send_pending();
    echo_.receive();
    echo_.expire(Clock::now());
    out.insert(out.end(), echo_.out().begin(), echo_.out().end());
    echo_.out().clear();
  }

  std::uint16_t identifier() const override { return echo_.identifier(); }

 private:
  // Sends what waits, in order, until the socket is full.
  void send_pending() {
    if (pending_.empty()) return;
    std::size_t done = echo_.send_until_full(pending_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  }

  EchoSocket echo_;
  std::vector<EchoRequest> pending_;  // accepted, not yet sent; at most kBatch
};

}  // namespace

Result<std::unique_ptr<IcmpProbe>> spawn_worker(Family family, std::shared_ptr<const io::Waker> wake) {
  auto socket = open_socket(family);
  if (!socket) return fail(socket.error());
  std::uint16_t identifier = socket->identifier;
  auto signal = io::Waker::create();
  if (!signal) return fail(signal.error());
  Fd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return fail(os_error("epoll", errno));
  auto requests = std::make_shared<RequestQueue>(std::move(*signal));
  auto replies = std::make_shared<ReplyQueue>(std::move(wake));
  for (auto [fd, token] : {std::pair{requests->fd(), kTokenRequests},
                           std::pair{socket->fd.get(), kTokenSocket}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail(os_error("epoll add", errno));
  }
  auto worker = std::make_shared<Worker>(EchoSocket(family, std::move(*socket)), std::move(epoll), requests, replies);
  auto thread = spawn_named(fmt::format("pelmo-icmp-{}", family == Family::V4 ? "v4" : "v6"),
                            [worker] { worker->run(); });
  if (!thread) return fail(thread.error());
  return std::unique_ptr<IcmpProbe>(
      std::make_unique<LinuxProbe>(std::move(requests), std::move(replies), std::move(*thread), identifier));
}

Result<std::unique_ptr<IcmpProbe>> open_inline_probe(Family family) {
  auto socket = open_socket(family);
  if (!socket) return fail(socket.error());
  return std::unique_ptr<IcmpProbe>(std::make_unique<InlineProbe>(EchoSocket(family, std::move(*socket))));
}

}  // namespace pelmo_core::icmp
