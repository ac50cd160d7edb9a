#pragma once
// A relay server on loopback for tests: records every request and answers
// with whatever the test scripted for its path.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct RecordedRequest {
  std::string path;
  std::string body;
  std::string content_type;
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

class FakeRelay {
 public:
  FakeRelay() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.path, req.body, req.get_header_value("Content-Type")});
        auto it = replies_.find(req.path);
        if (it != replies_.end()) reply = it->second(req);
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRelay() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void reply(const std::string& path, ScriptedReply r) {
    std::lock_guard lock(mutex_);
    replies_[path] = [r](const httplib::Request&) { return r; };
  }
  void reply_with(const std::string& path, std::function<ScriptedReply(const httplib::Request&)> f) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(f);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::function<ScriptedReply(const httplib::Request&)>> replies_;
};

// A port on loopback on which nothing listens.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened, closed: connecting is refused
  return ntohs(addr.sin_port);
}

}  // namespace test_support
