#include "launcher/thread_rules.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "launcher/logging.h"
#include "launcher/stack_trace.h"

namespace live {

bool on_ui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void thread_rule_broken(const char* rule, const char* file, int line, const char* function) {
  const std::string place = std::string(file) + ":" + std::to_string(line);
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(place).second) return;
  }
  log_channel(HOST_CHANNEL)->error("{} ({}) ran off {}\n{}", function, place, rule,
                                   format_frames(current_frames()));
  if (std::getenv("LIVE_FATAL_THREAD_CHECKS")) std::abort();
}

}  // namespace live
