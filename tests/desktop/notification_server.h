#pragma once
// A desktop notification service on the test's own session bus that keeps
// every notification it is sent, so a test can see what the user would.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <mutex>
#include <string>
#include <vector>

namespace desktop_test {

struct Notification {
  std::string app_name;
  std::string icon;
  std::string summary;
  std::string body;
};

class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // Whether the service could take its name on the session bus.
  bool start() {
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.registerService("org.freedesktop.Notifications") &&
           bus.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots);
  }
  std::vector<Notification> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint, const QString& icon, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    std::lock_guard lock(mutex_);
    received_.push_back({app_name.toStdString(), icon.toStdString(), summary.toStdString(), body.toStdString()});
    return static_cast<uint>(received_.size());
  }
  QStringList GetCapabilities() { return {"body"}; }

 private:
  std::mutex mutex_;
  std::vector<Notification> received_;
};

}  // namespace desktop_test
