#pragma once
// Pieces the security checks share: a capture of every log channel at the
// most verbose level, environment changes undone at scope end, scratch
// directories, test certificates and an HTTPS relay on loopback.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "launcher/logging.h"

namespace security_support {

// A fresh directory of this test program under the temporary directory.
inline std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("live-test-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Sets (or, given nothing, removes) an environment variable until the end of
// the scope.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~EnvGuard() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets the process's umask until the end of the scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t previous_;
};

// Every record of the three channels (anchor_receiver, webrtc_remote,
// live_receiver) at trace level and up, while it lives.
class ChannelCapture {
 public:
  struct Record {
    std::string channel;
    spdlog::level::level_enum level;
    std::string text;
  };

  ChannelCapture() : sink_(std::make_shared<Sink>()) {
    for (const char* name : {live::ANCHOR_CHANNEL, live::WEBRTC_CHANNEL, live::HOST_CHANNEL}) {
      auto logger = live::log_channel(name);
      saved_.push_back({logger, logger->level()});
      logger->set_level(spdlog::level::trace);
      logger->sinks().push_back(sink_);
    }
  }
  ~ChannelCapture() {
    for (auto& [logger, level] : saved_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      logger->set_level(level);
    }
  }
  ChannelCapture(const ChannelCapture&) = delete;
  ChannelCapture& operator=(const ChannelCapture&) = delete;

  std::vector<Record> records() {
    std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(records_mutex);
      records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
    std::mutex records_mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved_;
};

// A self-signed certificate "<name>.pem" with its key "<name>.key" in `dir`,
// valid for the subject alternative name `san` ("IP:127.0.0.1", "DNS:x").
inline bool self_signed(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
  const std::string base = (dir / name).string();
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj /CN=live-receiver-test -addext subjectAltName=" + san +
                              " -keyout '" + base + ".key' -out '" + base + ".pem' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(base + ".pem");
}

// An HTTPS relay on loopback that grants every /rd/start and counts the
// requests that got through the handshake.
class TlsRelay {
 public:
  TlsRelay(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Post(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(R"({"ok":true,"sid":"tls-1","view_token":"v"})", "application/json");
    });
    if (!server_.is_valid()) return;
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsRelay() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return port_ > 0; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

}  // namespace security_support
