#pragma once
// Worker threads and one-shot timers of the anchor extension.
//
// Thread: run_now/run_after are safe from any thread. shutdown() is called by
// the owner (the UI thread, when the extension goes away): pending timers are
// dropped and running tasks are joined, so nothing outlives its owner and
// nothing keeps the process alive after the business module's main returns.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace live::anchor {

class BackgroundTasks {
 public:
  virtual ~BackgroundTasks() = default;
  // Runs `task` on a worker thread at once.
  virtual void run_now(std::function<void()> task) = 0;
  // Runs `task` on a worker thread after `seconds`.
  virtual void run_after(double seconds, std::function<void()> task) = 0;
  virtual void shutdown() = 0;
};

// A failure that ends a task goes to stderr with its trace; the application
// carries on.
void run_task_guarded(const std::function<void()>& task) noexcept;

class ThreadedTasks final : public BackgroundTasks {
 public:
  ThreadedTasks() = default;
  ~ThreadedTasks() override { shutdown(); }

  void run_now(std::function<void()> task) override;
  void run_after(double seconds, std::function<void()> task) override;
  void shutdown() override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mutex_
  };
  void timer_loop();
  void start_worker_locked(std::function<void()> task);
  void reap_locked(std::vector<std::thread>& finished);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::thread timer_thread_;
  std::vector<Worker> workers_;
};

}  // namespace live::anchor
