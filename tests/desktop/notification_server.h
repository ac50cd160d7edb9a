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
  uint replaces = 0;
  std::vector<std::string> actions;  // key, label, key, label...
  int urgency = -1;
  int expire = 0;
};

class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // Whether the service could take its name on the session bus.
  bool start() {
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.registerService("org.freedesktop.Notifications") &&
           bus.registerObject("/org/freedesktop/Notifications", this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  }
  // What a person pressing a notification's button makes the desktop send.
  void press(uint id, const std::string& key) { Q_EMIT ActionInvoked(id, QString::fromStdString(key)); }
  std::vector<uint> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<Notification> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int expire) {
    std::lock_guard lock(mutex_);
    Notification n{app_name.toStdString(), icon.toStdString(), summary.toStdString(), body.toStdString(), replaces,
                   {}, hints.contains("urgency") ? hints.value("urgency").toInt() : -1, expire};
    for (const QString& a : actions) n.actions.push_back(a.toStdString());
    received_.push_back(n);
    return replaces ? replaces : static_cast<uint>(received_.size());
  }
  void CloseNotification(uint id) {
    std::lock_guard lock(mutex_);
    closed_.push_back(id);
  }
  QStringList GetCapabilities() { return {"body", "actions"}; }

 Q_SIGNALS:
  void ActionInvoked(uint id, const QString& key);

 private:
  std::mutex mutex_;
  std::vector<Notification> received_;
  std::vector<uint> closed_;
};

}  // namespace desktop_test
