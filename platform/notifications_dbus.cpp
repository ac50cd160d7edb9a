#include "platform/notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace live::platform {
namespace {

constexpr int EXPIRE_DEFAULT = -1;  // the desktop's own timeout
constexpr int EXPIRE_NEVER = 0;
constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

// Receives the notification service's signals for the notification with
// actions that is up. Thread: the UI thread (Qt delivers D-Bus signals to
// the receiver's thread).
class ActionListener : public QObject {
  Q_OBJECT
 public:
  uint shown = 0;  // the service's id of the notification up; 0: none
  std::function<void(const std::string&)> on_action;

 public Q_SLOTS:
  void invoked(uint id, const QString& key) {
    if (id == 0 || id != shown) return;
    auto act = std::move(on_action);
    on_action = nullptr;
    shown = 0;
    if (act) act(key.toStdString());
  }
  void closed(uint id, uint /*reason*/) {
    if (id != 0 && id == shown) {
      shown = 0;
      on_action = nullptr;
    }
  }
};

class FreedesktopNotifier final : public DesktopNotifier {
 public:
  explicit FreedesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~FreedesktopNotifier() override {
    if (listening_) {
      QDBusConnection bus = QDBusConnection::sessionBus();
      bus.disconnect(SERVICE, PATH, INTERFACE, "ActionInvoked", &listener_, SLOT(invoked(uint, QString)));
      bus.disconnect(SERVICE, PATH, INTERFACE, "NotificationClosed", &listener_, SLOT(closed(uint, uint)));
    }
  }

  void notify(const std::string& summary, const std::string& body, const std::string& icon) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // The body is shown as markup by some desktops: it holds only our own
    // texts and a session id, never anything a viewer sent.
    QDBusMessage call = notify_call(0, summary, body, icon, {}, 1, EXPIRE_DEFAULT);
    // Not waited for: a desktop without the service answers with an error
    // nobody needs to read.
    bus.asyncCall(call);
  }

  void notify_with_actions(const std::string& summary, const std::string& body, const std::string& icon,
                           std::vector<Action> actions, std::function<void(const std::string&)> on_action) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    if (!listening_) {
      bus.connect(SERVICE, PATH, INTERFACE, "ActionInvoked", &listener_, SLOT(invoked(uint, QString)));
      bus.connect(SERVICE, PATH, INTERFACE, "NotificationClosed", &listener_, SLOT(closed(uint, uint)));
      listening_ = true;
    }
    QStringList pairs;
    for (const Action& a : actions) pairs << QString::fromStdString(a.key) << QString::fromStdString(a.label);
    // Replacing the one up keeps a single alert notification on the screen.
    const uint replaces = listener_.shown;
    listener_.shown = 0;
    listener_.on_action = std::move(on_action);
    // The message may come from a detector's alert: shown as plain text.
    const QString plain = QString::fromStdString(body).toHtmlEscaped();
    QDBusMessage call = notify_call(replaces, summary, plain.toStdString(), icon, pairs, 2, EXPIRE_NEVER);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), &listener_);
    const std::uint64_t generation = ++generation_;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &listener_,
                     [this, generation](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<uint> reply = *w;
                       w->deleteLater();
                       if (reply.isError()) return;
                       // A later notification or a withdraw came first: this
                       // one must not stay on the screen.
                       if (generation != generation_ || withdrawn_ == generation) {
                         close(reply.value());
                         return;
                       }
                       listener_.shown = reply.value();
                     });
  }

  void withdraw() override {
    listener_.on_action = nullptr;
    if (listener_.shown) {
      close(listener_.shown);
      listener_.shown = 0;
    } else {
      // Its id has not come back yet: closed when it does.
      withdrawn_ = generation_;
    }
  }

 private:
  QDBusMessage notify_call(uint replaces, const std::string& summary, const std::string& body, const std::string& icon,
                           const QStringList& actions, uchar urgency, int expire) const {
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", QString::fromStdString(app_name_));
    hints.insert("urgency", QVariant::fromValue<uchar>(urgency));
    call << QString::fromStdString(app_name_) << replaces << QString::fromStdString(icon)
         << QString::fromStdString(summary) << QString::fromStdString(body) << actions << hints << expire;
    return call;
  }

  void close(uint id) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, "CloseNotification");
    call << id;
    bus.asyncCall(call);
  }

  std::string app_name_;
  ActionListener listener_;
  bool listening_ = false;
  std::uint64_t generation_ = 0;  // of the last notification with actions
  std::uint64_t withdrawn_ = 0;   // the generation withdrawn before its id came
};

}  // namespace

std::shared_ptr<DesktopNotifier> open_desktop_notifier(const std::string& app_name) {
  return std::make_shared<FreedesktopNotifier>(app_name);
}

}  // namespace live::platform

#include "notifications_dbus.moc"
