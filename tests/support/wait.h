#pragma once
// Waiting for an event in a test: the condition is asked again and again
// until it holds or the limit (only there to notice a hang) has passed.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace test_support
