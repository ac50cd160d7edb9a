#pragma once
// SIGTERM, SIGINT and SIGHUP end the program the way its "退出" does: the
// event loop returns and every owner cleans up after itself (the alarm player
// and speech are ended and reaped, a viewer's held keys are released, the
// tone file and the instance socket are removed), and the exit status is 0.
// A second signal while that runs ends the process at once (the default
// action), so a clean-up that hangs can still be interrupted.
//
// Thread: built on the UI thread, after the QApplication; the handler only
// writes a byte to a pipe that the UI thread watches.
#include <memory>

class QSocketNotifier;

namespace receiver {

class QuitOnSignals {
 public:
  QuitOnSignals();
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

  // The signal that asked for the quit, or 0.
  static int received();

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace receiver
