#pragma once
// STUN and TURN servers on loopback for sessions and viewers under test:
// one the test scripts (answering as a NAT would, or not at all), and
// Debian's coturn as a TURN server.
// Thread: each object is made and ended on one thread; ScriptedStun answers
// on a thread of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/quiet_spawn.h"

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;

// A STUN server on 127.0.0.1 that maps every client to 127.0.0.77 and the
// client's own port, as a NAT in front of this machine would: the
// server-reflexive candidate differs from the host one (an answer equal to
// it would be dropped as redundant). Only the first `answered_clients`
// client addresses (address and port) get answers; the rest hear nothing,
// as from a server they cannot reach. Binding requests only, in RFC 5389
// form (with the magic cookie) and in the classic one.
class ScriptedStun {
 public:
  static constexpr const char* MAPPED_ADDRESS = "127.0.0.77";

  // `own_address`: map each client to its own address instead, as a server
  // on the same host sees it.
  explicit ScriptedStun(std::size_t answered_clients, bool own_address = false)
      : answered_clients_(answered_clients), own_address_(own_address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open the loopback STUN socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedStun() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  // How many requests came in all.
  int requests() const { return requests_; }

 private:
  static std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  void serve(std::stop_token stop) {
    in_addr mapped_ip{};
    ::inet_pton(AF_INET, MAPPED_ADDRESS, &mapped_ip);
    while (!stop.stop_requested()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      std::uint8_t request[1500];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 20 || length != sizeof from || from.sin_family != AF_INET || request[0] != 0x00 || request[1] != 0x01) {
        continue;
      }
      ++requests_;
      const std::uint64_t client = (std::uint64_t{ntohl(from.sin_addr.s_addr)} << 16) | ntohs(from.sin_port);
      {
        std::lock_guard lock(mutex_);
        if (clients_.size() < answered_clients_) answered_.insert(client);
        clients_.insert(client);
        if (!answered_.count(client)) continue;
      }
      // Replies go to 127.0.0.0/8 only.
      if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
      const bool cookie = request[4] == 0x21 && request[5] == 0x12 && request[6] == 0xA4 && request[7] == 0x42;
      std::uint16_t port = ntohs(from.sin_port);
      std::uint32_t ip = own_address_ ? ntohl(from.sin_addr.s_addr) : ntohl(mapped_ip.s_addr);
      if (cookie) {
        port ^= 0x2112;
        ip ^= 0x2112A442u;
      }
      std::uint8_t reply[40] = {0x01, 0x01, 0x00, static_cast<std::uint8_t>(cookie ? 20 : 12)};
      std::copy(request + 4, request + 20, reply + 4);
      const std::uint8_t attribute[12] = {0x00, static_cast<std::uint8_t>(cookie ? 0x20 : 0x01), 0x00, 0x08, 0x00, 0x01,
                                          static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                          static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                                          static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
      std::copy(attribute, attribute + 12, reply + 20);
      std::size_t size = 32;
      if (cookie) {
        const std::uint32_t fingerprint = crc32(reply, 32) ^ 0x5354554Eu;
        const std::uint8_t tail[8] = {0x80, 0x28, 0x00, 0x04, static_cast<std::uint8_t>(fingerprint >> 24),
                                      static_cast<std::uint8_t>(fingerprint >> 16),
                                      static_cast<std::uint8_t>(fingerprint >> 8), static_cast<std::uint8_t>(fingerprint)};
        std::copy(tail, tail + 8, reply + 32);
        size = 40;
      }
      ::sendto(fd_, reply, size, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  const std::size_t answered_clients_;
  const bool own_address_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::set<std::uint64_t> clients_;
  std::set<std::uint64_t> answered_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// Answers every client from 127.0.0.0/8 with its own address: gathering
// against it completes at once instead of waiting out retransmissions.
class LoopbackStun : public ScriptedStun {
 public:
  LoopbackStun() : ScriptedStun(SIZE_MAX, /*own_address=*/true) {}
};

// Sends one STUN Binding request to 127.0.0.1:`port` and waits up to
// `limit` for any reply: whether a server answers there.
inline bool stun_answers(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd ready{fd, POLLIN, 0};
  const bool answered = ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
  ::close(fd);
  return answered;
}

// A free UDP port on 127.0.0.1 (taken from the kernel and let go at once).
inline int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Debian's coturn on 127.0.0.1: a TURN server with one user, relaying on
// loopback. Ready once it answers STUN.
class CoturnServer {
 public:
  CoturnServer() : port_(free_udp_port()) {
    const std::string port = std::to_string(port_);
    std::vector<std::string> words{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                   "--listening-port=" + port, "--lt-cred-mech", "--user=viewer:s3cret",
                                   "--realm=live.test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
                                   "--no-software-attribute", "--log-file=stdout"};
    pid_ = spawn_quiet(std::move(words));
    for (int i = 0; pid_ > 0 && i < 100 && !ready_; ++i) ready_ = stun_answers(port_, 50ms);
  }
  ~CoturnServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // As an RTCIceServer item: TURN with its user, or STUN (every TURN server
  // answers STUN too).
  nlohmann::ordered_json server() const {
    return nlohmann::ordered_json{{"urls", "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
                                  {"username", "viewer"},
                                  {"credential", "s3cret"}};
  }
  std::string stun_url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
