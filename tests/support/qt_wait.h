#pragma once
// Waiting for an event in a test that runs on the UI thread: the condition
// is asked again and again while the thread keeps handling its own events
// (queued calls, timers, window messages); the limit is only there to notice
// a hang.
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool wait_processing_events(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace test_support
