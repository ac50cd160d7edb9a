#include "platform/notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace live::platform {
namespace {

constexpr int EXPIRE_DEFAULT = -1;  // the desktop's own timeout

class FreedesktopNotifier final : public DesktopNotifier {
 public:
  explicit FreedesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  void notify(const std::string& summary, const std::string& body, const std::string& icon) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The body is shown as markup by some desktops: it holds only our own
    // texts and a session id, never anything a viewer sent.
    QVariantMap hints;
    hints.insert("desktop-entry", QString::fromStdString(app_name_));
    hints.insert("urgency", QVariant::fromValue<uchar>(1));  // normal
    call << QString::fromStdString(app_name_) << uint(0) << QString::fromStdString(icon)
         << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList() << hints
         << EXPIRE_DEFAULT;
    // Not waited for: a desktop without the service answers with an error
    // nobody needs to read.
    bus.asyncCall(call);
  }

 private:
  std::string app_name_;
};

}  // namespace

std::shared_ptr<DesktopNotifier> open_desktop_notifier(const std::string& app_name) {
  return std::make_shared<FreedesktopNotifier>(app_name);
}

}  // namespace live::platform
