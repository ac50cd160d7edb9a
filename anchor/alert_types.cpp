// The alert types' tables built from ALERT_TYPES, and the classification of
// an alert by its key and text.
#include "anchor/alert_types.h"

#include "launcher/config_values.h"

namespace live::anchor {
namespace {

// "follow" and "global" defer to the global settings when alert_options resolves a row, so an
// untouched row changes nothing.
Json type_row_defaults() {
  Json row = Json::object();
  row["remote_policy"] = "follow";
  row["display_mode"] = "global";
  row["sound"] = "global";
  row["speak"] = "global";
  row["remote_delay"] = 0;
  return row;
}

Json build_type_settings() {
  Json table = Json::object();
  for (const auto& type : ALERT_TYPES) table[std::string(type.key)] = type_row_defaults();
  return table;
}

// remote_policy is absent on purpose of order: fill_defaults derives it after these are merged,
// giving "auto" when nothing was stored.
Json build_defaults() {
  Json d = Json::object();
  d["receiver_mode"] = "anchor";
  d["alert_display_mode"] = "bubble";
  d["auto_remote_on_alert"] = true;
  d["remote_connect_mode"] = "auto";
  d["remote_quality"] = "balance";
  d["remote_duplicate_policy"] = "once_60s";
  d["remote_max_windows"] = 1;
  d["remote_auto_close"] = "never";
  return d;
}

bool is_known_type(const std::string& key) { return TYPE_SETTINGS.contains(key); }

}  // namespace

const Json TYPE_SETTINGS = build_type_settings();
const Json DEFAULTS = build_defaults();

// The first matching rule wins: "录播违规" gives record_warn, because that rule is tried before
// violation.
std::string classify(const std::string& text) {
  for (const auto& rule : KEYWORD_RULES) {
    for (std::string_view word : rule.words) {
      // An empty word is found at position 0 of any text, so unused places must be skipped or
      // health_score would match everything reaching it.
      if (!word.empty() && text.find(word) != std::string::npos) return std::string(rule.type);
    }
  }
  return {};
}

std::string alert_type(const Json& alert_key, const std::string& message) {
  std::string key = is_empty(alert_key) ? std::string() : text_form(alert_key);
  if (!is_known_type(key)) key = classify(message);
  // Catches classify's empty result too, so the returned key always has a row in TYPE_SETTINGS.
  if (!is_known_type(key)) key = "other";
  return key;
}

}  // namespace live::anchor
