#include "receiver/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "launcher/logging.h"

namespace receiver {
namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t received_signal = 0;

void on_signal(int number) {
  const int saved = errno;
  received_signal = number;
  const char byte = static_cast<char>(number);
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  // The next one is not asked twice.
  ::signal(number, SIG_DFL);
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    live::log_channel(live::HOST_CHANNEL)->warn("cannot watch for quit signals: {}", std::strerror(errno));
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
    char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) > 0) {
    }
    live::log_channel(live::HOST_CHANNEL)->info("signal {}: quitting", static_cast<int>(received_signal));
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : QUIT_SIGNALS) ::sigaction(number, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals() {
  // Built first and destroyed last: the owners have cleaned up by now.
  for (int number : QUIT_SIGNALS) ::signal(number, SIG_DFL);
  notifier_.reset();
}

int QuitOnSignals::received() { return received_signal; }

}  // namespace receiver
