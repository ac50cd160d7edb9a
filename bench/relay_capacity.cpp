// How many held long polls one live-relay carries while a publish still
// answers quickly. Starts the built relay on a free loopback port, then step
// by step opens more connections, half of them detectors each holding a
// /detector/poll (one machine each), half anchors each holding an
// /alerts/poll, and at every step times publishes (a new connection each,
// as a detector or tool publishes) and how long until every held anchor has
// the alert. Held polls are kept up as real clients keep them: an answered
// poll is sent again at once.
//
//   build/bench/relay_capacity [--steps 1000,2000,5000,10000,15000,19000]
//
// Prints one line per step; stops early when a publish takes a second or
// more, fails, or the relay refuses connections. A benchmark, not a test:
// its figures depend on the machine, and nothing here is asserted.
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>

#include "tests/tools/relay_process.h"

namespace {

using namespace relay_test;
using Steady = std::chrono::steady_clock;

struct Held {
  int fd = -1;
  bool anchor = false;
  std::string machine;
  std::int64_t after = 0;
  std::string in;
};

std::string post_text(const std::string& path, const Json& body) {
  const std::string text = body.dump();
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

bool send_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The held polls: opened by the main thread, kept up (read, answered polls
// sent again) by a thread of its own on one epoll set; the two share the
// table under a mutex.
class Holder {
 public:
  explicit Holder(int port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, held] : held_) ::close(fd);
    ::close(epoll_);
  }

  // Opens one held poll; false when the connection or its request failed.
  bool open(bool anchor, const std::string& machine, std::int64_t after) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    Held held{fd, anchor, machine, after, {}};
    {
      std::lock_guard lock(mutex_);
      held_[fd] = held;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    return send_all(fd, request(held));
  }

  std::size_t anchors_with(std::int64_t seq) {
    std::lock_guard lock(mutex_);
    return delivered_[seq];
  }
  int lost() const { return lost_; }
  int refused() const { return refused_; }

 private:
  static std::string request(const Held& held) {
    if (held.anchor) return post_text("/alerts/poll", room_body({{"after", held.after}, {"wait", 25}}));
    return post_text("/detector/poll", room_body({{"machine", held.machine}, {"wait", 25}}));
  }

  void run() {
    std::vector<epoll_event> events(256);
    char buffer[65536];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        std::lock_guard lock(mutex_);
        auto it = held_.find(fd);
        if (it == held_.end()) continue;
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          ++lost_;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          held_.erase(it);
          continue;
        }
        Held& held = it->second;
        held.in.append(buffer, static_cast<std::size_t>(got));
        for (;;) {
          const auto head_end = held.in.find("\r\n\r\n");
          if (head_end == std::string::npos) break;
          const auto length_at = held.in.find("Content-Length: ");
          if (length_at == std::string::npos || length_at > head_end) break;
          const std::size_t length = std::stoul(held.in.substr(length_at + 16));
          if (held.in.size() < head_end + 4 + length) break;
          const int status = std::stoi(held.in.substr(9, 3));
          const Json body = Json::parse(held.in.substr(head_end + 4, length), nullptr, false);
          held.in.erase(0, head_end + 4 + length);
          if (status == 503) ++refused_;
          if (held.anchor && body.is_object() && body.contains("alerts")) {
            for (const auto& item : body["alerts"]) {
              const std::int64_t seq = item["seq"];
              ++delivered_[seq];
              held.after = std::max(held.after, seq);
            }
          }
          if (status == 200) send_all(fd, request(held));
        }
      }
    }
  }

  const int port_;
  const int epoll_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, Held> held_;
  std::map<std::int64_t, std::size_t> delivered_;
  int lost_ = 0;
  int refused_ = 0;
};

std::vector<int> parse_steps(int argc, char** argv) {
  std::string text = "1000,2000,5000,10000,15000,19000";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--steps") text = argv[i + 1];
  }
  std::vector<int> steps;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) steps.push_back(std::stoi(item));
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  // Every held poll is a descriptor here too.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::vector<int> steps = parse_steps(argc, argv);

  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN}, dir.path());
  if (!relay.started()) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.stderr_text().c_str());
    return 1;
  }
  std::printf("descriptor limit %llu; relay on port %d\n", static_cast<unsigned long long>(limit.rlim_cur),
              relay.port());
  std::printf("%8s %8s %8s | %12s %12s | %14s | %9s\n", "held", "detect.", "anchors", "publish med", "publish max",
              "all anchors by", "relay RSS");

  Holder holder(relay.port());
  int detectors = 0, anchors = 0;
  std::int64_t seq = 0;
  for (const int step : steps) {
    const auto opening = Steady::now();
    bool opened = true;
    while (detectors + anchors < step && opened) {
      if (detectors <= anchors) {
        opened = holder.open(false, "pc-" + std::to_string(detectors), 0);
        ++detectors;
      } else {
        opened = holder.open(true, "", seq);
        ++anchors;
      }
    }
    if (!opened) {
      std::printf("could not open connection %d: %s\n", detectors + anchors, std::strerror(errno));
      break;
    }
    // The newest detector is online once its poll is held.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const Reply started =
          relay.post("/rd/start", room_body({{"machine", "pc-" + std::to_string(detectors - 1)}, {"kind", "detector"}}));
      if (started.body.is_object() && started.body.value("ok", false)) break;
      std::this_thread::sleep_for(50ms);
    }
    const double open_s = std::chrono::duration<double>(Steady::now() - opening).count();

    std::vector<double> publish_ms;
    double fanout_ms = 0;
    bool failed = false;
    for (int i = 0; i < 5; ++i) {
      const auto start = Steady::now();
      const Reply published = relay.post("/alerts/publish", room_body({{"alert", alert("pc-0", 30, "load")}}), 30s);
      publish_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      if (published.status != 200) {
        std::printf("publish failed at %d held: %d %s\n", detectors + anchors, published.status, published.raw.c_str());
        failed = true;
        break;
      }
      seq = published.body["seq"];
      while (holder.anchors_with(seq) < static_cast<std::size_t>(anchors) && Steady::now() - start < 20s) {
        std::this_thread::sleep_for(1ms);
      }
      fanout_ms = std::max(fanout_ms, std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      std::this_thread::sleep_for(200ms);
    }
    if (failed) break;
    std::sort(publish_ms.begin(), publish_ms.end());
    std::printf("%8d %8d %8d | %9.1f ms %9.1f ms | %11.1f ms | %6ld MiB   (opened in %.1f s; %zu/%d anchors had the last)\n",
                detectors + anchors, detectors, anchors, publish_ms[publish_ms.size() / 2], publish_ms.back(),
                fanout_ms, status_kib(relay.pid(), "VmRSS") / 1024, open_s, holder.anchors_with(seq), anchors);
    std::fflush(stdout);
    if (holder.refused() > 0) {
      std::printf("the relay refused %d connections (its connection limit)\n", holder.refused());
      break;
    }
    if (publish_ms.back() >= 1000) break;
  }
  if (holder.lost() > 0) std::printf("%d held connections were closed by the relay\n", holder.lost());
  return 0;
}
