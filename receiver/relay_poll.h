#pragma once
// A long poll against the relay, run again and again on a thread of its own.
// A step that fails waits 1, 2, 4, ... up to 30 seconds before the next, so a
// relay that is down is neither hammered nor given up on; a success resets
// the wait. A step that brought nothing new is followed by the next no sooner
// than MIN_EMPTY_POLL_INTERVAL after it began: a relay that answers every
// poll at once (a broken one, or one that ignores the wait) must not make us
// spin, while a backlog that arrives page by page is fetched without pause.
//
// Thread: start/stop from the owner's thread; the step and the callbacks run
// on the loop's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "anchor/relay_settings.h"

namespace receiver {

// One request in the room: `fields` follow the room's topic and token in the
// body. A reply that is not `{"ok": true, ...}` fails with the relay's
// `error` text (or a text of ours). Blocks; `abort` cuts it short.
live::Json room_request(const live::anchor::CloudConfig& cloud, const std::string& path, const live::Json& fields,
                        double timeout_s, const std::atomic<bool>* abort = nullptr);

// The state text of a poll that failed and waits before its next try.
std::string relay_failure_text(const std::string& error, int retry_in_s);

// The wait before retry number `failures` (1-based), in seconds.
int backoff_seconds(int failures);

inline constexpr std::chrono::milliseconds MIN_EMPTY_POLL_INTERVAL{1000};

class PollLoop {
 public:
  // One request; blocks for it. `abort` turns true when the loop stops (hand
  // it to the HTTP client). Throws on failure; returns whether the reply
  // brought anything new (then the next step may follow at once).
  using Step = std::function<bool(const std::atomic<bool>& abort)>;
  // Called after each success, and after each failure with its text and the
  // seconds until the next try.
  using Succeeded = std::function<void()>;
  using Failed = std::function<void(const std::string& error, int retry_in_s)>;

  PollLoop(Step step, Succeeded succeeded, Failed failed);
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  void start();
  // Cuts a running request short and joins the thread.
  void stop();

 private:
  void run();
  // Waits `duration` unless stop() comes first.
  void pause(std::chrono::steady_clock::duration duration);

  Step step_;
  Succeeded succeeded_;
  Failed failed_;
  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace receiver
