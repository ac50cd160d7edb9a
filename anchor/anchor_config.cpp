// Configuration of the anchor extension: the enabling test, the defaults
// step and the carrying over of settings from the older layout.
#include <chrono>
#include <filesystem>

#include "anchor/alert_types.h"
#include "anchor/anchor_features.h"
#include "anchor/relay_settings.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "launcher/utils_module.h"
#include "launcher/worker.h"

namespace live::anchor {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log_channel(ANCHOR_CHANNEL); }

namespace {

// The first value of a row's remote policy, from the legacy per-type switch.
const char* policy_from_legacy_switch(const std::optional<Json>& auto_remote) {
  if (!auto_remote) return "follow";
  if (is_switch_on(*auto_remote)) return "auto";
  if (is_switch_off(*auto_remote)) return "notice";
  return "follow";
}

// Makes `slot` an object it can write into, without destroying anything of
// value: an empty stored value (null, false, 0, "", []) becomes {}; a
// non-empty one that is not an object is kept and the caller skips it.
bool ensure_object(Json& slot, const std::string& where) {
  if (slot.is_object()) return true;
  if (is_empty(slot)) {
    logger()->info("{} held {} instead of an object; replaced with an empty object", where, slot.dump());
    slot = Json::object();
    return true;
  }
  logger()->warn("{} is not an object ({}); left as it is, its defaults are not filled", where, slot.type_name());
  return false;
}

}  // namespace

std::string AnchorFeatures::marker_path() const {
  fs::path base = app.APP_DIR.empty() ? fs::path(self_executable()) : fs::path(app.APP_DIR);
  return (base.parent_path() / MARKER_FILE).string();
}

bool AnchorFeatures::enabling_test() const {
  std::error_code ec;
  if (fs::symlink_status(marker_path(), ec).type() != fs::file_type::not_found && !ec) return true;
  // A null, empty or non-object cfg has no receiver_mode: get() answers nothing.
  return text_form(or_else(app.cfg.get({"receiver_mode"}), "")) == "anchor";
}

AnchorFeatures::AnchorFeatures(HostApp& host, AnchorEnvironment environment)
    : app(host), enabled(enabling_test()), env_(std::move(environment)) {
  if (!env_.clock) {
    env_.clock = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  }
  if (!env_.tasks) env_.tasks = std::make_shared<ThreadedTasks>();
  if (!env_.desktop) env_.desktop = platform::system_desktop();
  if (env_.relay_base.empty()) env_.relay_base = default_relay_base();
  if (env_.viewer_host.empty()) env_.viewer_host = LIVE_VIEWER_HOST;
  if (!enabled) return;
  fill_defaults();
  utils_save_config(app.cfg);  // also when nothing changed; failures are ignored
}

AnchorFeatures::~AnchorFeatures() {
  _closing = true;
  env_.tasks->shutdown();
  _alive.reset();
  close_bubble();  // the host's root outlives the extension
}

void AnchorFeatures::fill_defaults() {
  // One step for readers on other threads: they see the tree before or after.
  app.cfg.update([](Json& cfg) {
    if (cfg.is_null()) cfg = Json::object();
    if (!cfg.is_object()) {
      logger()->error("configuration is {}, not an object; anchor defaults not filled", cfg.type_name());
      return;
    }
    for (const auto& [key, value] : DEFAULTS.items()) {
      if (!cfg.contains(key)) cfg[key] = value;
    }
    if (!cfg.contains("alert_type_settings")) cfg["alert_type_settings"] = Json::object();

    if (is_empty(member(cfg, "remote_policy"))) {
      if (is_empty(member(cfg, "auto_remote_on_alert"))) {
        cfg["remote_policy"] = "notice";
      } else if (text_form(or_else(member(cfg, "remote_connect_mode"), "auto")) == "auto") {
        cfg["remote_policy"] = "auto";
      } else {
        cfg["remote_policy"] = "notice";
      }
    }

    Json& rows = cfg["alert_type_settings"];
    if (!ensure_object(rows, "alert_type_settings")) return;
    for (const auto& type : ALERT_TYPES) {
      const std::string key(type.key);
      if (!rows.contains(key)) rows[key] = Json::object();
      Json& row = rows[key];
      if (!ensure_object(row, "alert_type_settings." + key)) continue;
      if (is_empty(member(row, "remote_policy"))) {
        row["remote_policy"] = policy_from_legacy_switch(member(row, "auto_remote"));
      }
      for (const auto& [field, value] : TYPE_SETTINGS[key].items()) {
        if (!row.contains(field)) row[field] = value;
      }
    }
  });
}

}  // namespace live::anchor
