// Resolution of an alert's effective options from its type's row and the
// global settings.
#include <algorithm>

#include "anchor/alert_types.h"
#include "anchor/anchor_features.h"
#include "launcher/config_values.h"

namespace live::anchor {
namespace {

constexpr std::string_view POLICIES[] = {"auto", "notice", "silent"};

bool is_policy(const std::string& text) {
  return std::find(std::begin(POLICIES), std::end(POLICIES), text) != std::end(POLICIES);
}

std::optional<Json> field(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return *it;
}

// A per-type switch: "global" or anything unrecognised falls back to the
// global switch.
bool choice(const Json& row, const char* name, bool fallback) {
  Json value = when_absent(field(row, name), "global");
  if (switch_equals(value, "global")) return fallback;
  if (is_switch_on(value)) return true;
  if (is_switch_off(value)) return false;
  return fallback;
}

// A global switch is on unless the key is present and empty.
bool global_switch(const std::optional<Json>& stored) { return !stored || !is_empty(*stored); }

}  // namespace

AlertOptions AnchorFeatures::alert_options(const Json& alert_key) const {
  const std::string key = alert_type(alert_key, app._alert_message.get().value_or(""));

  // The row is read once, as one value, so its fields agree with each other.
  Json row = or_else(app.cfg.get({"alert_type_settings", key}), Json::object());
  if (!row.is_object()) row = Json::object();  // a malformed row reads as no row

  std::string global_policy = text_form(or_else(app.cfg.get({"remote_policy"}), "auto"));
  if (!is_policy(global_policy)) global_policy = "auto";

  std::string policy = text_form(or_else(field(row, "remote_policy"), "follow"));
  if (policy == "follow" || !is_policy(policy)) policy = global_policy;

  const bool sound = choice(row, "sound", global_switch(app.cfg.get({"alert_sound"})));
  const bool speak = choice(row, "speak", global_switch(app.cfg.get({"speak_alert"})));

  Json row_display = or_else(field(row, "display_mode"), "global");
  std::string display_mode = switch_equals(row_display, "global")
                                 ? text_form(or_else(app.cfg.get({"alert_display_mode"}), "bubble"))
                                 : text_form(row_display);

  std::int64_t delay = to_whole_number(or_else(field(row, "remote_delay"), 0)).value_or(0);
  delay = std::max<std::int64_t>(delay, 0);

  if (policy == "silent") return {"silent", true, "none", false, false, false, delay};
  return {policy, false, display_mode, policy == "auto", sound, speak, delay};
}

}  // namespace live::anchor
