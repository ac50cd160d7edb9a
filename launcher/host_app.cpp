#include "launcher/host_app.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <chrono>
#include <stdexcept>

#include "launcher/logging.h"
#include "launcher/stack_trace.h"

namespace live {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return flag_; });
}

std::optional<std::string> SharedText::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void SharedText::set(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

HostApp::HostApp(Json config, QWidget* root, std::string app_dir)
    : cfg(std::move(config)), root(root), APP_DIR(std::move(app_dir)), ui_context_(new QObject) {}

HostApp::~HostApp() {
  // Calls still queued for a destroyed host are dropped with their target.
  delete ui_context_;
}

void HostApp::_ui_call(std::function<void()> fn) {
  if (!QCoreApplication::instance()) throw std::runtime_error("no UI event loop to call into");
  QMetaObject::invokeMethod(
      ui_context_,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          auto failure = std::current_exception();
          log_channel(HOST_CHANNEL)->error("UI call failed: {}\n{}", exception_message(failure),
                                           format_failure_trace(failure));
        }
      },
      Qt::QueuedConnection);
}

}  // namespace live
