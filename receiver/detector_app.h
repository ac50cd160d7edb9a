#pragma once
// Detector mode: shares this screen with the viewers the relay grants.
// Thread: the UI thread; the service polls and runs sessions on its own threads.
#include <memory>

#include "receiver/detector_service.h"

namespace receiver {

class MainWindow;
class ReceiverHost;

// This machine's name at the relay: `machine_name`, or else the host name.
std::string detector_machine_name(const live::ConfigTree& cfg);

class DetectorApp {
 public:
  DetectorApp(ReceiverHost& host, MainWindow& window);
  ~DetectorApp();

 private:
  // Posts from other threads check this before touching the app. Declared
  // first: the members built after it hand out weak references to it.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
  ReceiverHost& host_;
  MainWindow& window_;
  DetectorService service_;
};

}  // namespace receiver
