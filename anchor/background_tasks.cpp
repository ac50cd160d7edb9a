#include "anchor/background_tasks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "launcher/stack_trace.h"

namespace live::anchor {

void run_task_guarded(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    std::string trace = format_failure_trace(std::current_exception());
    std::fwrite(trace.data(), 1, trace.size(), stderr);
    std::fflush(stderr);
  }
}

void ThreadedTasks::run_now(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reap_locked(finished);
    start_worker_locked(std::move(task));
  }
  for (auto& t : finished) t.join();
}

void ThreadedTasks::run_after(double seconds, std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reap_locked(finished);  // threads of timers that already fired and ended
    // A hand-edited remote_delay can be centuries (to_whole_number saturates
    // at 2^63 s): in clock ticks that overflows, and the overflowed time lay
    // in the past, so the attempt ran at once. A century is "never" here.
    constexpr double LONGEST = 100.0 * 365 * 24 * 3600;
    if (std::isnan(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -LONGEST, LONGEST);
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    timers_.emplace(due, std::move(task));
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timer_loop(); });
  }
  wake_.notify_all();
  for (auto& t : finished) t.join();
}

void ThreadedTasks::shutdown() {
  std::thread timer;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    timers_.clear();
    timer.swap(timer_thread_);
    workers.swap(workers_);
  }
  wake_.notify_all();
  if (timer.joinable()) timer.join();
  for (auto& w : workers) w.thread.join();
}

void ThreadedTasks::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto due = timers_.begin()->first;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    start_worker_locked(std::move(task));
  }
}

void ThreadedTasks::start_worker_locked(std::function<void()> task) {
  auto done = std::make_shared<bool>(false);
  std::thread thread([this, done, task = std::move(task)] {
    run_task_guarded(task);
    std::lock_guard lock(mutex_);
    *done = true;
  });
  workers_.push_back({std::move(thread), std::move(done)});
}

void ThreadedTasks::reap_locked(std::vector<std::thread>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace live::anchor
