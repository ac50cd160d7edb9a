#pragma once
// Desktop notifications: the small messages the desktop shows at a corner
// of the screen, for things the person at this machine should know even
// when our window is hidden (a viewer started watching this screen).
//
// Thread: the UI thread (the freedesktop implementation talks to the session
// bus through Qt's connection of this process). Sending never blocks: the
// desktop answers, or not, later.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace live::platform {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // `icon`: an icon name of the desktop's theme (e.g. "live-receiver").
  // Fails silently where there is no notification service: it is a courtesy
  // on top of what the window and the tray icon already show.
  virtual void notify(const std::string& summary, const std::string& body, const std::string& icon) = 0;

  struct Action {
    std::string key;    // handed back to on_action
    std::string label;  // the button's text
  };
  // A notification with buttons that stays until answered (urgency
  // critical: the desktop does not time it out). `on_action` gets the key of
  // the button pressed, on the UI thread, at most once. It replaces the
  // notification with actions shown before, if that is still up.
  virtual void notify_with_actions(const std::string& summary, const std::string& body, const std::string& icon,
                                   std::vector<Action> actions, std::function<void(const std::string&)> on_action) = 0;
  // Takes the notification with actions down (the alert was answered
  // elsewhere); its buttons no longer call back.
  virtual void withdraw() = 0;
};

// The desktop's own notifications (org.freedesktop.Notifications on the
// session bus); a notifier that shows nothing where there is no session bus.
std::shared_ptr<DesktopNotifier> open_desktop_notifier(const std::string& app_name);

}  // namespace live::platform
