#pragma once
// What the components rely on from the business module's application object.
//
// Threads: `cfg`, `_alert_message`, `_alert_stop` and `_ui_call` are safe from
// any thread. `root`, `_show_alert_window` and `_stop_alarm` belong to the UI
// thread (the thread that created the QApplication).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/config_tree.h"

class QObject;
class QWidget;

namespace live {

// A flag that threads can set and wait for.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when set within `seconds`.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool flag_ = false;
};

// An optional text read and written from different threads.
class SharedText {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

class HostApp {
 public:
  // Construct on the UI thread: _ui_call posts to the thread that built the host.
  explicit HostApp(Json config = Json::object(), QWidget* root = nullptr, std::string app_dir = {});
  virtual ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  ConfigTree cfg;
  QWidget* root;
  std::string APP_DIR;  // empty: not given
  SharedText _alert_message;
  Event _alert_stop;

  // Queues `fn` for the UI thread and returns at once; queued functions run in
  // the order handed over. Safe from any thread, also while other locks are
  // held. A failure inside `fn` is logged, never thrown into the event loop.
  // Throws std::runtime_error when there is no UI event loop to post to.
  virtual void _ui_call(std::function<void()> fn);

  // UI thread. The host's full-screen alert.
  virtual void _show_alert_window(const std::string& machine, const Json& countdown, const std::string& message) = 0;
  // UI thread. Stops the alarm sound.
  virtual void _stop_alarm() = 0;

 private:
  QObject* ui_context_;  // lives on the UI thread; posted calls are delivered to it
};

}  // namespace live
