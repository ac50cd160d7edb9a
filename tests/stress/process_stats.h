#pragma once
// What this process holds right now, read from /proc: its threads and its
// resident memory.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace stress_support {

inline int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until no more than `limit` threads are left; the count at the end.
// Threads that were told to end get a moment to do so before they count.
inline int wait_for_threads_at_most(int limit, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  test_support::wait_until([&] { return thread_count() <= limit; }, patience);
  return thread_count();
}

// A "Vm...:" line of /proc/self/status in KiB, or -1.
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Under the address or thread sanitizer the resident size holds shadow
// memory and a quarantine of freed blocks that grows by design, and malloc's
// own statistics are the sanitizer's; bounds on memory mean nothing there.
// The leak checker of those builds covers what the bounds would catch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memory_bounds_hold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool memory_bounds_hold = false;
#else
inline constexpr bool memory_bounds_hold = true;
#endif
#else
inline constexpr bool memory_bounds_hold = true;
#endif

inline long rss_kib() { return status_kib("VmRSS"); }
inline long peak_rss_kib() { return status_kib("VmHWM"); }

// Sets the peak back to the present resident size; false where the kernel
// does not allow it.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace stress_support
