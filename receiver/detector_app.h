#pragma once
// Detector mode: shares this screen with the viewers the relay grants.
// Thread: the UI thread; the service polls and runs sessions on its own threads.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/desktop_session.h"
#include "platform/input_injector.h"
#include "platform/notifications.h"
#include "receiver/detector_service.h"

namespace receiver {

class MainWindow;
class ReceiverHost;
class TrayIcon;

// How the person at this screen is told of a viewer: "远程查看者" and the
// first four letters or digits of its session.
std::string viewer_name(const std::string& sid);

// This machine's name at the relay: `machine_name`, or else the host name.
std::string detector_machine_name(const live::ConfigTree& cfg);

class DetectorApp {
 public:
  // `notifier`: null for the desktop's own notifications.
  DetectorApp(ReceiverHost& host, MainWindow& window,
              std::shared_ptr<live::platform::DesktopNotifier> notifier = nullptr);
  ~DetectorApp();

  // Sessions whose viewer is watching this screen now.
  std::size_t watchers() const { return watchers_.size(); }
  TrayIcon* tray() const { return tray_.get(); }
  // Registers again with the configuration as it is now (after "连接设置"
  // changed it); sessions of the old relay end.
  void reconnect();
  // A viewer began or stopped watching: the window, the tray icon and a
  // desktop notification say so, since the person at this machine may not
  // know that someone sees the screen.
  void on_watching(const std::string& sid, bool watching);
  // The window's line about this screen: the desktop session and capture in
  // use, or `problem` ("无法捕获屏幕：...") while it stands.
  void show_screen_state(const std::string& problem);

 private:
  static std::shared_ptr<live::platform::InputInjector> prepare_screen_cast(
      std::shared_ptr<live::platform::InputInjector> injector);
  // Says which desktop and capture this is, or why capture cannot work here.
  void check_screen();
  // The stack's check is in (UI thread): registers with the relay only
  // when every part a session needs is there, and otherwise says what is
  // missing, so that no anchor is granted a session this machine cannot
  // serve.
  void on_stack_checked(bool ready, const std::string& problem);

  // Posts from other threads check this before touching the app. Declared
  // first: the members built after it hand out weak references to it.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
  ReceiverHost& host_;
  MainWindow& window_;
  live::platform::DesktopSession session_;
  std::shared_ptr<live::platform::InputInjector> injector_;
  std::string capture_text_;
  std::shared_ptr<live::platform::DesktopNotifier> notifier_;
  std::unique_ptr<TrayIcon> tray_;
  std::set<std::string> watchers_;
  enum class Stack { checking, ready, missing } stack_ = Stack::checking;
  // How the stack's check (on the warm-up thread, which nothing of ours
  // joins) reaches the app: cleared by the destructor, under its lock.
  struct StackLink {
    std::mutex mutex;
    DetectorApp* app = nullptr;
  };
  std::shared_ptr<StackLink> stack_link_ = std::make_shared<StackLink>();
  DetectorService service_;
};

}  // namespace receiver
