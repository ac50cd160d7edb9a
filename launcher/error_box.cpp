#include "launcher/error_box.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <mutex>

namespace live {
namespace {

std::mutex recorder_mutex;
ErrorBoxRecorder recorder;

}  // namespace

void set_error_box_recorder(ErrorBoxRecorder r) {
  std::lock_guard lock(recorder_mutex);
  recorder = std::move(r);
}

void show_error_box(const std::string& title, const std::string& text) {
  try {
    ErrorBoxRecorder r;
    {
      std::lock_guard lock(recorder_mutex);
      r = recorder;
    }
    if (r) {
      r(title, text);
      return;
    }
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // A box on a platform nobody can see would wait forever for a click.
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") return;
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  } catch (...) {
    // A failure to show the box is ignored: there is nowhere left to report it.
  }
}

}  // namespace live
