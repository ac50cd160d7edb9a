#include "receiver/relay_poll.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "anchor/relay_client.h"

namespace receiver {

live::Json room_request(const live::anchor::CloudConfig& cloud, const std::string& path, const live::Json& fields,
                        double timeout_s, const std::atomic<bool>* abort) {
  live::Json body = live::Json::object();
  body["topic"] = cloud.topic;
  body["token"] = cloud.token;
  for (const auto& [key, value] : fields.items()) body[key] = value;
  live::Json reply =
      live::anchor::relay_post(cloud.server + path, live::anchor::relay_body_text(body), timeout_s, abort);
  if (!reply.is_object() || !reply.value("ok", false)) {
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    throw live::anchor::RelayError(error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                               : "中继服务器拒绝了请求");
  }
  return reply;
}

std::string relay_failure_text(const std::string& error, int retry_in_s) {
  return "中继服务器连接失败：" + error + "，" + std::to_string(retry_in_s) + " 秒后重试";
}

int backoff_seconds(int failures) {
  if (failures <= 1) return 1;
  if (failures >= 6) return 30;
  return std::min(30, 1 << (failures - 1));
}

PollLoop::PollLoop(Step step, Succeeded succeeded, Failed failed)
    : step_(std::move(step)), succeeded_(std::move(succeeded)), failed_(std::move(failed)) {}

PollLoop::~PollLoop() { stop(); }

void PollLoop::start() {
  if (thread_.joinable()) return;
  abort_ = false;
  thread_ = std::thread([this] { run(); });
}

void PollLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    abort_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PollLoop::pause(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return abort_.load(); });
}

void PollLoop::run() {
  int failures = 0;
  while (!abort_) {
    const auto began = std::chrono::steady_clock::now();
    try {
      const bool brought_news = step_(abort_);
      failures = 0;
      if (!abort_ && succeeded_) succeeded_();
      if (!brought_news) pause(began + MIN_EMPTY_POLL_INTERVAL - std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      if (abort_) break;
      ++failures;
      const int wait = backoff_seconds(failures);
      if (failed_) failed_(e.what(), wait);
      pause(std::chrono::seconds(wait));
    }
  }
}

}  // namespace receiver
