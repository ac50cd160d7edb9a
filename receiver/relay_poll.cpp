#include "receiver/relay_poll.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace receiver {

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

void PollLoop::run() {
  int failures = 0;
  while (!abort_) {
    try {
      step_(abort_);
      failures = 0;
      if (!abort_ && succeeded_) succeeded_();
      continue;
    } catch (const std::exception& e) {
      if (abort_) break;
      ++failures;
      const int wait = backoff_seconds(failures);
      if (failed_) failed_(e.what(), wait);
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::seconds(wait), [this] { return abort_.load(); });
    }
  }
}

}  // namespace receiver
