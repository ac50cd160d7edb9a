#pragma once
// Alerts reach the business module from the relay's feed and from the
// command line of a second start (`--alert '{...}'`); both end here.
//
// Thread: parse_alert and alerts_from_arguments on any thread; AlertIntake on
// the UI thread.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/config_tree.h"

namespace live {
class HostApp;
}
namespace live::anchor {
class AnchorFeatures;
}

namespace receiver {

class AlarmSound;

struct IncomingAlert {
  std::string machine;
  live::Json countdown = 30;
  std::string message;
  std::string priority = "normal";
  bool offline = false;
  // Empty when the alert names no type: its text then decides the type.
  live::Json alert_key = "";
};

// Reads one alert record. A record without a machine name, or one that is
// not an object, gives nothing and `why` says what is wrong.
std::optional<IncomingAlert> parse_alert(const live::Json& record, std::string* why = nullptr);

// The alerts named by `--alert JSON` (repeatable) in a command line; records
// that do not parse are reported through `problems`.
std::vector<live::Json> alerts_from_arguments(const std::vector<std::string>& arguments,
                                              std::vector<std::string>* problems = nullptr);

// One shown alert, for the main window's list.
struct AlertRecord {
  double received_at = 0;  // wall-clock seconds
  IncomingAlert alert;
  std::string type_name;   // the type's display name
};

class AlertIntake {
 public:
  using Speak = std::function<void(const std::string&)>;
  AlertIntake(live::HostApp& host, live::anchor::AnchorFeatures& features, AlarmSound& alarm, Speak speak);

  // Shows the alert through the extension, then sounds and speaks it as its
  // options say. Failures of the extension are logged, never thrown: one bad
  // alert must not stop the next.
  void deliver(const IncomingAlert& alert);

  // Most recent first, at most RECENT_LIMIT.
  const std::deque<AlertRecord>& recent() const { return recent_; }
  std::function<void()> on_recent_changed;
  static constexpr std::size_t RECENT_LIMIT = 200;

 private:
  live::HostApp& host_;
  live::anchor::AnchorFeatures& features_;
  AlarmSound& alarm_;
  Speak speak_;
  std::deque<AlertRecord> recent_;
};

}  // namespace receiver
