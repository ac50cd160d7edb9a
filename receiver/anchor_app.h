#pragma once
// Anchor mode: the alert road from the relay's feed (or a second start's
// command line) to the bubble, the alarm and speech, and the remote views,
// plus draining the queue of machines the window limit held back.
// Thread: the UI thread; the feed polls on its own thread and posts here.
#include <QObject>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "anchor/anchor_features.h"
#include "receiver/alert_feed.h"
#include "receiver/alert_intake.h"

class QSystemTrayIcon;

namespace receiver {

class MainWindow;
class ReceiverHost;

class AnchorApp {
 public:
  AnchorApp(ReceiverHost& host, MainWindow& window);
  ~AnchorApp();

  // `--alert JSON` arguments (this start's or a second start's).
  void handle_arguments(const std::vector<std::string>& arguments);
  // Starts the oldest queued machines when open sessions ended since the
  // last look: each freed window goes to the machine that waited longest.
  void drain_queue();
  std::string remote_state(const std::string& machine);
  // The main window's actions on a machine's remote page: open it again (the
  // launch chain, off this thread) or copy its address to the clipboard.
  void open_page(const std::string& machine);
  void copy_page(const std::string& machine);

  live::anchor::AnchorFeatures& features() { return features_; }
  AlertIntake& intake() { return intake_; }

 private:
  void deliver(const live::Json& record, const char* source);
  void refresh_list();

  // Posts from other threads check this before touching the app. Declared
  // first: the members built after it hand out weak references to it.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
  ReceiverHost& host_;
  MainWindow& window_;
  live::anchor::AnchorFeatures features_;
  AlertIntake intake_;
  AlertFeed feed_;
  QTimer tick_;
  std::size_t last_active_ = 0;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace receiver
