#pragma once
// What the anchor extension takes from its surroundings besides the host:
// the clock, its worker threads and timers, the desktop it opens pages on,
// and the build's relay and viewer addresses.
//
// Threads: filled in before the extension is built, read-only afterwards.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "anchor/background_tasks.h"
#include "anchor/relay_settings.h"
#include "platform/desktop.h"
#include "platform/notifications.h"

namespace live::anchor {

// Every empty field gets the real thing; tests hand in clocks, timers and a
// fake desktop.
struct AnchorEnvironment {
  std::function<double()> clock;                // wall-clock seconds
  std::shared_ptr<BackgroundTasks> tasks;       // worker threads and one-shot timers
  std::shared_ptr<platform::Desktop> desktop;   // browser, programs, environment
  RemoteTimeouts timeouts;
  std::string relay_base;                       // default relay address (a build setting)
  std::string viewer_host;                      // HTTPS host of /rd.html (a build setting)
  // Alerts also as desktop notifications with "立即远程" / "知道了", and the
  // main window brought up: where the bubble cannot place itself or stay on
  // top (Qt running as a native Wayland client). Empty: decided by Qt's
  // platform when the first alert shows.
  std::optional<bool> alerts_as_notifications;
  std::shared_ptr<platform::DesktopNotifier> notifier;  // used only then
};

}  // namespace live::anchor
