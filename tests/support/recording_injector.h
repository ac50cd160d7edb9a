#pragma once
// An input injector that records what it is asked to do, as text ("move
// 10,20", "button 1 down", "key 0xffe1 up"), in order; flushes carry no
// input and are counted apart. Calls come from any thread (a session's
// input arrives on its own); read them from any thread.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_injector.h"

namespace test_support {

class RecordingInjector final : public live::platform::InputInjector {
 public:
  void move_to(int x, int y) override { record("move " + std::to_string(x) + "," + std::to_string(y)); }
  void button(int x11_button, bool down) override {
    record("button " + std::to_string(x11_button) + (down ? " down" : " up"));
  }
  void key(unsigned long keysym, bool down) override { record(key_call(keysym, down)); }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }

  // The text of a key call: "key <keysym in hex> down|up".
  static std::string key_call(unsigned long keysym, bool down) {
    char text[32];
    std::snprintf(text, sizeof text, "%#lx", keysym);
    return std::string("key ") + text + (down ? " down" : " up");
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::size_t count_starting(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int flushes_ = 0;
};

}  // namespace test_support
