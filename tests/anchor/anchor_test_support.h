#pragma once
// Shared fixture pieces for the anchor extension's tests.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <stdexcept>
#include <mutex>
#include <optional>

#include <QLabel>

#include "anchor/anchor_features.h"
#include "anchor/background_tasks.h"
#include "launcher/host_app.h"
#include "platform/desktop.h"
#include "tests/support/log_records.h"

namespace anchor_test {

// A host whose windows are records, for tests that do not look at windows.
class FakeHost : public live::HostApp {
 public:
  explicit FakeHost(live::Json cfg = live::Json::object(), std::string app_dir = {})
      : live::HostApp(std::move(cfg), nullptr, std::move(app_dir)) {}
  void _show_alert_window(const std::string& machine, const live::Json& countdown,
                          const std::string& message) override {
    fullscreen_calls.push_back(machine);
  }
  void _stop_alarm() override { ++alarm_stops; }
  std::vector<std::string> fullscreen_calls;
  int alarm_stops = 0;
};

// A host whose UI calls wait in a list until the test runs them on its own
// thread, so the order and content of UI work can be inspected.
class QueueingHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  void _ui_call(std::function<void()> fn) override {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(fn));
  }
  // Runs the queued calls in order; `after_each` sees the state after each.
  void run_ui_calls(const std::function<void()>& after_each = {}) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (queued.empty()) return;
        fn = std::move(queued.front());
        queued.pop_front();
      }
      fn();
      if (after_each) after_each();
    }
  }
  std::size_t pending() {
    std::lock_guard lock(mutex);
    return queued.size();
  }
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
};

// Runs the host's queued UI calls and returns each text the bubble's status
// line showed along the way, in order. The line is cleared between calls so
// a repeated text is seen twice.
inline std::vector<std::string> shown_statuses(QueueingHost& host, QLabel& status_line) {
  std::vector<std::string> shown;
  status_line.setText("");
  host.run_ui_calls([&] {
    if (!status_line.text().isEmpty()) shown.push_back(status_line.text().toStdString());
    status_line.setText("");
  });
  return shown;
}

// Worker tasks run inline; timers wait until the test fires them.
class FakeTasks : public live::anchor::BackgroundTasks {
 public:
  void run_now(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex);
      ++started_now;
    }
    live::anchor::run_task_guarded(task);
  }
  void run_after(double seconds, std::function<void()> task) override {
    std::lock_guard lock(mutex);
    timers.emplace_back(seconds, std::move(task));
  }
  void shutdown() override {
    std::lock_guard lock(mutex);
    timers.clear();
  }
  // Fires every pending timer once, in the order they were started.
  void fire_timers() {
    std::vector<std::pair<double, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex);
      due.swap(timers);
    }
    for (auto& [seconds, task] : due) live::anchor::run_task_guarded(task);
  }
  std::mutex mutex;
  int started_now = 0;
  std::vector<std::pair<double, std::function<void()>>> timers;
};

// A desktop that records what the launch chain asks of it and answers as told.
class FakeDesktop : public live::platform::Desktop {
 public:
  bool windows = false;
  bool shell_open_fails = false;
  std::optional<bool> new_window_result = true;  // nullopt: it fails (throws)
  bool plain_open_fails = false;
  bool plain_open_result = true;  // what the plain open reports when it does not fail
  std::map<std::string, std::string> on_path;    // program -> full path
  std::map<std::string, std::string> env;        // compared without case on "Windows"
  std::vector<std::string> existing;
  std::vector<std::string> failing_programs;     // start_detached throws for these
  std::vector<std::string> calls;                // what was asked, in order
  std::mutex calls_mutex;                         // attempts may run on several threads

  bool is_windows() const override { return windows; }
  void shell_open(const std::string& url) override {
    record("shell_open " + url);
    if (shell_open_fails) throw std::runtime_error("no handler");
  }
  bool open_in_browser(const std::string& url, bool new_window) override {
    record(std::string(new_window ? "open_new " : "open ") + url);
    if (new_window) {
      if (!new_window_result) throw std::runtime_error("browser broken");
      return *new_window_result;
    }
    if (plain_open_fails) throw std::runtime_error("no browser at all");
    return plain_open_result;
  }
  std::optional<std::string> find_program(const std::string& name) const override {
    auto it = on_path.find(name);
    return it == on_path.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> environment(const std::string& name) const override {
    for (const auto& [key, value] : env) {
      if (windows ? equal_nocase(key, name) : key == name) return value;
    }
    return std::nullopt;
  }
  bool exists(const std::string& path) const override {
    return std::find(existing.begin(), existing.end(), path) != existing.end();
  }
  std::string join_path(const std::vector<std::string>& parts) const override {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty() && out.back() != '\\') out += '\\';
      out += p;
    }
    return out;
  }
  void start_detached(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = "start " + program;
    for (const auto& a : args) line += " " + a;
    record(line);
    std::lock_guard lock(calls_mutex);
    if (std::find(failing_programs.begin(), failing_programs.end(), program) != failing_programs.end()) {
      failing_programs.erase(std::find(failing_programs.begin(), failing_programs.end(), program));
      throw std::runtime_error("cannot start");
    }
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(call));
  }
  static bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
};

// The extension's channel's records for as long as it lives, at the level
// the channel has.
class ScopedLogCapture : public test_support::LogRecords {
 public:
  ScopedLogCapture() : LogRecords(live::ANCHOR_CHANNEL, Level::as_configured) {}
};

// Every tree handed to utils.save_config since the last reset.
std::vector<live::Json>& saved_trees();
// While set, the stand-in save_config throws this text after recording.
void set_save_failure(std::string text);
// Routes "utils" to the counting stand-in module.
void use_counting_utils();

// A fresh directory for one test; the marker goes into its parent, so APP_DIR
// for a test is <dir>/app.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace anchor_test
