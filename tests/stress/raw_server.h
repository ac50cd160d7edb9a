#pragma once
// A TCP server on loopback that speaks no HTTP of its own: each accepted
// connection is handed to a behaviour that writes whatever bytes it likes,
// as slowly as it likes, and closes the way it likes. For the relay faults a
// well-behaved HTTP server cannot produce (hanging, dripping, resetting).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stress_support {

class RawServer {
 public:
  // `fd` belongs to the behaviour while it runs; set it to -1 when it closed
  // the socket itself. `stopping` turns true when the server goes away.
  using Behaviour = std::function<void(int& fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() { stop(); }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Ends the accept loop and every connection's behaviour, and joins them.
  void stop() {
    if (stopping_.exchange(true)) return;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connection_threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Behaviours that ran to their end (the peer went away or they finished).
  int finished() const { return finished_.load(); }

  // --- building blocks for behaviours ---

  // Reads one HTTP request (headers, then Content-Length bytes of body), at
  // most for `limit`. Returns what was read.
  static std::string read_request(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t wanted = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wanted == std::string::npos) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          auto at = find_nocase(data.substr(0, end), "content-length:");
          if (at != std::string::npos) length = std::strtoul(data.c_str() + at + 15, nullptr, 10);
          wanted = end + 4 + length;
        }
      }
      if (wanted != std::string::npos && data.size() >= wanted) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

  // Sends everything unless the peer goes away or the server stops.
  static bool send_all(int fd, const char* data, std::size_t size, const std::atomic<bool>& stopping) {
    while (size > 0) {
      if (stopping) return false;
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      if (ready < 0 || (p.revents & (POLLERR | POLLHUP))) return false;
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool send_all(int fd, const std::string& text, const std::atomic<bool>& stopping) {
    return send_all(fd, text.data(), text.size(), stopping);
  }

  // Waits up to `duration`; false as soon as the peer closed or the server stops.
  static bool peer_still_there(int fd, std::chrono::milliseconds duration, const std::atomic<bool>& stopping) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      if (ready < 0) return false;
      if (ready == 0) continue;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return false;
  }

  // Closes with a TCP reset instead of an orderly end.
  static void reset(int& fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }

 private:
  static std::size_t find_nocase(const std::string& hay, const char* needle) {
    std::string lower = hay;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(needle);
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      connection_threads_.emplace_back([this, fd]() mutable {
        behaviour_(fd, stopping_);
        if (fd >= 0) ::close(fd);
        ++finished_;
      });
    }
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> connection_threads_;
};

}  // namespace stress_support
