// The effective options of an alert over arbitrary `cfg` trees, alert keys
// and alert texts, and the defaults step an enabled extension runs over the
// same trees.
//
// Input: one flag byte, then the cfg JSON, the alert key and the alert text,
// separated by NUL bytes.
//   flag bit 0: the key is JSON (a number, null, ...) rather than a text
//   flag bit 1: no alert text is set at all
#include <cstdint>
#include <string>

#include "anchor/anchor_features.h"
#include "anchor/background_tasks.h"
#include "fuzz/anchor_fixture.h"
#include "launcher/config_values.h"

using live::Json;
using live::anchor::AlertOptions;
using live::anchor::KEYWORD_RULES;
using live::anchor::TYPE_SETTINGS;

namespace {

// The type an alert text falls under, read off the rule table: the first rule
// with a word in the text, or none.
std::string rule_type(const std::string& text) {
  for (const auto& rule : KEYWORD_RULES) {
    for (std::string_view word : rule.words) {
      if (!word.empty() && text.find(word) != std::string::npos) return std::string(rule.type);
    }
  }
  return {};
}

void check_shape(const AlertOptions& o) {
  FUZZ_CHECK(o.remote_policy == "auto" || o.remote_policy == "notice" || o.remote_policy == "silent");
  FUZZ_CHECK(o.silent == (o.remote_policy == "silent"));
  FUZZ_CHECK(o.remote == (o.remote_policy == "auto"));
  FUZZ_CHECK(o.remote_delay >= 0);
  if (o.silent) {
    FUZZ_CHECK(o.display_mode == "none");
    FUZZ_CHECK(!o.sound && !o.speak && !o.remote);
  }
}

// What the defaults step promises about a tree it filled.
void check_filled(const Json& before, const Json& after) {
  if (!(before.is_object() || before.is_null())) {
    FUZZ_CHECK(after == before);  // not a tree it may write into
    return;
  }
  FUZZ_CHECK(after.is_object());
  for (const auto& [key, value] : live::anchor::DEFAULTS.items()) FUZZ_CHECK(after.contains(key));
  FUZZ_CHECK(after.contains("remote_policy") && !live::is_empty(after["remote_policy"]));
  FUZZ_CHECK(after.contains("alert_type_settings"));
  // Values the user stored are never replaced, except empty ones by defaults.
  if (before.is_object()) {
    for (const auto& [key, value] : before.items()) {
      FUZZ_CHECK(after.contains(key));
      if (!live::is_empty(value) && key != "alert_type_settings") FUZZ_CHECK(after[key] == value);
    }
  }
  const Json& rows = after["alert_type_settings"];
  if (!rows.is_object()) return;
  for (const auto& type : live::anchor::ALERT_TYPES) {
    const std::string key(type.key);
    FUZZ_CHECK(rows.contains(key));
    const Json& row = rows[key];
    if (!row.is_object()) continue;
    for (const auto& [field, value] : TYPE_SETTINGS[key].items()) FUZZ_CHECK(row.contains(field));
    FUZZ_CHECK(!live::is_empty(row["remote_policy"]));
  }
}

bool blank_at_end(const std::string& text) {
  if (text.empty()) return false;
  for (std::string_view blank : {" ", "\t", "\n", "\r", "\v", "\f", "\u3000", "\u00a0"}) {
    if (text.starts_with(blank) || text.ends_with(blank)) return true;
  }
  return false;
}

// The relay settings read from the same trees: a `cloud` that is empty or an
// object is read, anything else refused; the server loses its trailing "/",
// topic and token their blanks at both ends (the ideographic and no-break
// spaces too), and reading what was read changes nothing.
void check_cloud(const live::ConfigTree& cfg) {
  const auto section = cfg.get({"cloud"});
  live::anchor::CloudConfig cloud;
  try {
    cloud = live::anchor::read_cloud_config(cfg, "http://127.0.0.1:8765/");
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(section && !live::is_empty(*section) && !section->is_object());
    return;
  }
  FUZZ_CHECK(!section || live::is_empty(*section) || section->is_object());
  FUZZ_CHECK(cloud.server.empty() || cloud.server.back() != '/');
  FUZZ_CHECK(!blank_at_end(cloud.topic) && !blank_at_end(cloud.token));
  Json again = Json::object();
  again["cloud"] = {{"server", cloud.server.empty() ? "x" : cloud.server}, {"topic", cloud.topic}, {"token", cloud.token}};
  const live::ConfigTree reread_tree(again);
  const auto reread = live::anchor::read_cloud_config(reread_tree, "http://127.0.0.1:8765/");
  if (!cloud.server.empty()) FUZZ_CHECK(reread.server == cloud.server);
  // An empty topic reads as the default room.
  FUZZ_CHECK(reread.topic == (cloud.topic.empty() ? "room-001" : cloud.topic));
  FUZZ_CHECK(reread.token == cloud.token);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_anchor_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const auto parts = fuzz::split_nul(fuzz::as_view(data + 1, size - 1), 3);
  Json cfg = Json::parse(parts[0], nullptr, /*allow_exceptions=*/false);
  if (cfg.is_discarded()) cfg = Json::object();  // the key and text are still worth trying
  Json key = parts.size() > 1 ? Json(parts[1]) : Json("");
  if ((flags & 1) && parts.size() > 1) {
    key = Json::parse(parts[1], nullptr, /*allow_exceptions=*/false);
    if (key.is_discarded()) key = nullptr;
  }
  const std::optional<std::string> text =
      (flags & 2) ? std::nullopt : std::optional<std::string>(parts.size() > 2 ? parts[2] : "");

  fuzz::Anchor anchor(cfg);
  const Json tree = anchor.host.cfg.snapshot();
  if (anchor.features.enabled) {
    check_filled(cfg, tree);
    // Filling is done once: an extension built on the filled tree leaves it be.
    fuzz::Anchor again(tree);
    FUZZ_CHECK(again.features.enabled);
    FUZZ_CHECK(again.host.cfg.snapshot() == tree);
  } else {
    FUZZ_CHECK(tree == cfg);  // a disabled extension writes nothing
  }

  check_cloud(anchor.host.cfg);

  anchor.host._alert_message.set(text);
  const AlertOptions options = anchor.features.alert_options(key);
  check_shape(options);
  FUZZ_CHECK(anchor.features.alert_options(key) == options);  // reading changes nothing...
  FUZZ_CHECK(anchor.host.cfg.snapshot() == tree);             // ...in the tree either

  // The key, when it names a type, decides alone; otherwise the text's rule
  // does, and "other" when no rule matches. Either way the options are those
  // of that type's own key.
  const std::string key_text = live::is_empty(key) ? std::string() : live::text_form(key);
  std::string type = TYPE_SETTINGS.contains(key_text) ? key_text : rule_type(text.value_or(""));
  if (type.empty()) type = "other";
  anchor.host._alert_message.set(std::nullopt);
  FUZZ_CHECK(anchor.features.alert_options(Json(type)) == options);

  // What on_alert does with a delayed remote attempt: a timer on the real
  // worker pool. Only the scheduling is of interest (the task does nothing,
  // and the pool is shut down before a sane delay could pass).
  if (options.remote && options.remote_delay > 0) {
    live::anchor::ThreadedTasks tasks;
    tasks.run_after(static_cast<double>(options.remote_delay), [] {});
    tasks.shutdown();
  }

  // The row's own whole-number delay, when it has a non-negative one, is used as is.
  const auto row = anchor.host.cfg.get({"alert_type_settings", type});
  if (row && row->is_object() && row->contains("remote_delay")) {
    const Json& stored = (*row)["remote_delay"];
    if (!live::is_empty(stored)) {
      if (auto n = live::to_whole_number(stored); n && *n >= 0) FUZZ_CHECK(options.remote_delay == *n);
    }
  }
  return 0;
}
