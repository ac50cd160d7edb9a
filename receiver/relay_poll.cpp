#include "receiver/relay_poll.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>

#include "launcher/logging.h"
#include "launcher/thread_rules.h"

namespace receiver {

namespace {

// The loop whose thread this is, for room_request: a step's requests are
// made by code (the detector's poll, the feed's) that knows nothing of how
// the loop retries, and the loop's watch goes with them.
thread_local PollLoop* running_loop = nullptr;

#define LIVE_EXPECT_POLL_LOOP_THREAD()                                                                              \
  do {                                                                                                    \
    if (running_loop != this) ::live::thread_rule_broken("the poll loop's thread", __FILE__, __LINE__, __func__); \
  } while (0)

std::string wall_clock_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

live::Json room_request(const live::anchor::CloudConfig& cloud, const std::string& path, const live::Json& fields,
                        double timeout_s, const std::atomic<bool>* abort) {
  live::Json body = live::Json::object();
  body["topic"] = cloud.topic;
  body["token"] = cloud.token;
  for (const auto& [key, value] : fields.items()) body[key] = value;
  live::anchor::ConnectionWatch watch;
  if (running_loop) watch = running_loop->_watch(path);
  live::Json reply = live::anchor::relay_post(cloud.server + path, live::anchor::relay_body_text(body), timeout_s,
                                              abort, running_loop ? &watch : nullptr);
  if (!reply.is_object() || !reply.value("ok", false)) {
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    throw live::anchor::RelayError(error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                               : "中继服务器拒绝了请求");
  }
  return reply;
}

std::string relay_failure_text(const std::string& error, int retry_in_s) {
  if (retry_in_s <= 0) return "中继服务器连接失败：" + error + "，正在重试";
  return "中继服务器连接失败：" + error + "，" + std::to_string(retry_in_s) + " 秒后重试";
}

int backoff_seconds(int failures) {
  if (failures <= 1) return 1;
  if (failures >= 6) return 30;
  return std::min(30, 1 << (failures - 1));
}

PollLoop::PollLoop(Step step, Succeeded succeeded, Failed failed, std::string label)
    : step_(std::move(step)), succeeded_(std::move(succeeded)), failed_(std::move(failed)), label_(std::move(label)) {}

PollLoop::~PollLoop() { stop(); }

void PollLoop::start() {
  if (thread_.joinable()) return;
  abort_ = false;
  // A loop started again may meet another relay (the settings changed):
  // what it knew of the last one does not carry over. No loop thread runs.
  link_ = Link::unknown;
  ever_reached_ = false;
  refusals_ = 0;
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

std::string PollLoop::_label() const {
  if (!label_.empty()) return label_;
  return path_.empty() ? "the relay poll" : "the poll of " + path_;
}

live::anchor::ConnectionWatch PollLoop::_watch(const std::string& path) {
  LIVE_EXPECT_POLL_LOOP_THREAD();
  path_ = path;
  live::anchor::ConnectionWatch watch = POLL_WATCH;
  watch.on_held = [this] { _held(); };
  return watch;
}

bool PollLoop::_reached() {
  LIVE_EXPECT_POLL_LOOP_THREAD();
  refusals_ = 0;
  if (link_ == Link::reached) return false;
  auto log = live::log_channel(live::HOST_CHANNEL);
  if (link_ == Link::lost) {
    const auto without = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at_).count();
    log->info("{} reached the relay {}after {:.1f} s", _label(), ever_reached_ ? "again " : "", without);
  } else {
    log->info("{} reached the relay", _label());
  }
  link_ = Link::reached;
  ever_reached_ = true;
  return true;
}

void PollLoop::_lost(const std::exception& failure) {
  LIVE_EXPECT_POLL_LOOP_THREAD();
  if (link_ == Link::lost) return;
  const auto* relay_error = dynamic_cast<const live::anchor::RelayError*>(&failure);
  std::string why = failure.what();
  if (relay_error && !relay_error->detail.empty()) why += " (" + relay_error->detail + ")";
  live::log_channel(live::HOST_CHANNEL)
      ->warn("{} {} the relay: {}", _label(), link_ == Link::reached ? "lost" : "cannot use", why);
  link_ = Link::lost;
  lost_at_ = std::chrono::steady_clock::now();
  lost_clock_ = wall_clock_now();
}

void PollLoop::_held() {
  LIVE_EXPECT_POLL_LOOP_THREAD();
  if (abort_ || !_reached()) return;
  if (succeeded_) succeeded_();
}

std::chrono::steady_clock::duration PollLoop::_jittered(std::chrono::steady_clock::duration wait) {
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait * factor(jitter_));
}

void PollLoop::run() {
  running_loop = this;
  while (!abort_) {
    const auto began = std::chrono::steady_clock::now();
    try {
      const bool brought_news = step_(abort_);
      if (!abort_) {
        _reached();
        if (succeeded_) succeeded_();
      }
      if (!brought_news) pause(began + MIN_EMPTY_POLL_INTERVAL - std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      if (abort_) break;
      _lost(e);
      const auto* relay_error = dynamic_cast<const live::anchor::RelayError*>(&e);
      const bool unreached = relay_error && relay_error->fault == live::anchor::RelayFault::unreached;
      std::chrono::steady_clock::duration wait{};
      std::string text = e.what();
      if (unreached) {
        // Not counted towards the back-off: nothing was asked of the relay.
        wait = std::max(std::chrono::steady_clock::duration::zero(),
                        began + _jittered(SILENT_RETRY_PACE) - std::chrono::steady_clock::now());
        text += "，自 " + lost_clock_ + " 起无法连接";
      } else {
        wait = _jittered(std::chrono::seconds(backoff_seconds(++refusals_)));
      }
      const int shown = static_cast<int>(std::lround(std::chrono::duration<double>(wait).count()));
      if (failed_) failed_(text, shown);
      pause(wait);
    }
  }
  running_loop = nullptr;
}

}  // namespace receiver
