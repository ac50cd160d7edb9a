#include "receiver/alert_intake.h"

#include <chrono>

#include "anchor/anchor_features.h"
#include "launcher/config_values.h"
#include "launcher/host_app.h"
#include "launcher/json_text.h"
#include "launcher/logging.h"
#include "receiver/alarm_sound.h"

namespace receiver {
namespace {

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The type shown in the list is the one the alert's options were chosen by.
std::string type_display_name(const live::Json& key, const std::string& message) {
  const std::string type = live::anchor::alert_type(key, message);
  for (const auto& known : live::anchor::ALERT_TYPES) {
    if (known.key == type) return std::string(known.name);
  }
  return type;
}

}  // namespace

std::optional<IncomingAlert> parse_alert(const live::Json& record, std::string* why) {
  auto fail = [why](std::string text) -> std::optional<IncomingAlert> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  if (!record.is_object()) return fail("the alert is not a JSON object");
  IncomingAlert alert;
  auto machine = record.find("machine");
  if (machine == record.end() || live::is_empty(*machine)) return fail("the alert names no machine");
  alert.machine = machine->is_string() ? machine->get<std::string>() : live::text_form(*machine);
  if (auto it = record.find("countdown"); it != record.end() && !it->is_null()) alert.countdown = *it;
  if (auto it = record.find("message"); it != record.end() && !it->is_null()) {
    alert.message = it->is_string() ? it->get<std::string>() : live::text_form(*it);
  }
  if (auto it = record.find("priority"); it != record.end() && it->is_string()) alert.priority = it->get<std::string>();
  if (auto it = record.find("offline"); it != record.end()) alert.offline = live::is_switch_on(*it);
  if (auto it = record.find("alert_key"); it != record.end() && !live::is_empty(*it)) alert.alert_key = *it;
  return alert;
}

std::vector<live::Json> alerts_from_arguments(const std::vector<std::string>& arguments,
                                              std::vector<std::string>* problems) {
  std::vector<live::Json> alerts;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string text;
    if (arguments[i] == "--alert" && i + 1 < arguments.size()) {
      text = arguments[++i];
    } else if (arguments[i].rfind("--alert=", 0) == 0) {
      text = arguments[i].substr(8);
    } else {
      continue;
    }
    try {
      alerts.push_back(live::parse_json(text));
    } catch (const std::exception& e) {
      if (problems) problems->push_back(std::string("--alert is not JSON: ") + e.what());
    }
  }
  return alerts;
}

AlertIntake::AlertIntake(live::HostApp& host, live::anchor::AnchorFeatures& features, AlarmSound& alarm, Speak speak)
    : host_(host), features_(features), alarm_(alarm), speak_(std::move(speak)) {}

void AlertIntake::deliver(const IncomingAlert& alert) {
  auto log = live::log_channel(live::HOST_CHANNEL);
  log->info("alert for {} ({}): {}", alert.machine, live::text_form(alert.alert_key), alert.message);
  recent_.push_front({wall_clock(), alert, type_display_name(alert.alert_key, alert.message)});
  if (recent_.size() > RECENT_LIMIT) recent_.pop_back();
  if (on_recent_changed) on_recent_changed();

  // The options read the current alert's text (keyword classification), and
  // a new alert re-arms the acknowledgement.
  host_._alert_message.set(alert.message);
  host_._alert_stop.clear();
  try {
    features_.on_alert(alert.machine, alert.countdown, alert.message, alert.priority, alert.offline, alert.alert_key);
  } catch (const std::exception& e) {
    log->error("alert for {} could not be shown: {}", alert.machine, e.what());
  }
  if (!features_.enabled) return;
  live::anchor::AlertOptions options;
  try {
    options = features_.alert_options(alert.alert_key);
  } catch (const std::exception& e) {
    log->error("alert options for {} failed: {}", alert.machine, e.what());
    return;
  }
  if (options.silent) return;
  if (options.sound) alarm_.start();
  if (options.speak && speak_) speak_(alert.message.empty() ? alert.machine : alert.machine + "，" + alert.message);
}

}  // namespace receiver
