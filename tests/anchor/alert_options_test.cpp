// Classification and option resolution of one alert.
#include <gtest/gtest.h>

#include <fstream>

#include "anchor/anchor_features.h"
#include "tests/anchor/anchor_test_support.h"

using anchor_test::FakeHost;
using live::Json;
using live::anchor::AlertOptions;
using live::anchor::AnchorFeatures;

namespace {

// A host that is not enabled (no marker, no receiver_mode): alert_options
// must work all the same, and the tree stays exactly as the test wrote it.
struct Resolver {
  explicit Resolver(const char* cfg_json = "{}", std::string message = {})
      : host(Json::parse(cfg_json), anchor_test::fresh_dir("options").string() + "/app"), features(host) {
    if (!message.empty()) host._alert_message.set(message);
  }
  AlertOptions operator()(const Json& key) const { return features.alert_options(key); }
  FakeHost host;
  AnchorFeatures features;
};

// Which type an alert resolved to, seen through a cfg in which each type has
// its own remote_delay (its position in ALERT_TYPES, plus one).
std::string resolved_type(const Json& key, const std::string& message) {
  Json cfg = {{"alert_type_settings", Json::object()}};
  int n = 1;
  for (const auto& t : live::anchor::ALERT_TYPES) cfg["alert_type_settings"][std::string(t.key)] = {{"remote_delay", n++}};
  Resolver resolve(cfg.dump().c_str(), message);
  auto delay = resolve(key).remote_delay;
  return std::string(live::anchor::ALERT_TYPES[delay - 1].key);
}

TEST(AlertClassification, KnownKeyOrKeywordRulesOrOther) {
  struct Row {
    Json key;
    const char* message;
    const char* type;
  };
  const Row rows[] = {
      {"violation", "请完成人脸验证", "violation"},  // a known key wins over the text
      {"", "需要人脸识别", "face_verify"},           // rule 1 before rule 9
      {"unknown", "触发人机验证", "face_verify"},    // "验证" of rule 1 before rule 6
      {"", "违规：直播内容侵权", "content_infringe"},
      {"", "直播间内容相同违规", "violation"},       // holds 内容相同, not 相同内容
      {"Violation", "", "other"},                    // case counts; empty text
      {"Violation", "账号实名未完成", "auth"},
      {"", "检测端掉线了", "offline"},
      {"", "平台通知：维护", "notice"},
      {"", "直播健康分扣分", "health_score"},
      {"", "完全无关的文字", "other"},
      {Json(nullptr), "检测到录播", "record_warn"},
      {Json(0), "长时间无互动", "low_interaction"},
      {Json(5), "", "other"},                        // a number's text form is no type key
      {"hang_up", "人脸", "hang_up"},
  };
  for (const auto& r : rows) EXPECT_EQ(resolved_type(r.key, r.message), r.type) << r.key.dump() << " " << r.message;
}

TEST(AlertOptions, PolicyResolution) {
  struct Row {
    const char* global;  // JSON or nullptr
    const char* row;     // JSON or nullptr
    const char* policy;
  };
  const Row rows[] = {
      {nullptr, nullptr, "auto"},
      {R"("silent")", R"("follow")", "silent"},
      {R"("silent")", R"("auto")", "auto"},
      {R"("notice")", R"("bogus")", "notice"},
      {R"("bogus")", R"("follow")", "auto"},
      {R"("notice")", R"("")", "notice"},
      {R"("notice")", "null", "notice"},
      {"null", R"("notice")", "notice"},
      {R"("Silent")", nullptr, "auto"},
      {"1", nullptr, "auto"},
  };
  for (const auto& r : rows) {
    Json cfg = {{"alert_type_settings", {{"violation", Json::object()}}}};
    if (r.global) cfg["remote_policy"] = Json::parse(r.global);
    if (r.row) cfg["alert_type_settings"]["violation"]["remote_policy"] = Json::parse(r.row);
    Resolver resolve(cfg.dump().c_str());
    auto options = resolve("violation");
    EXPECT_EQ(options.remote_policy, r.policy) << cfg.dump();
    EXPECT_EQ(options.remote, std::string(r.policy) == "auto") << cfg.dump();
    EXPECT_EQ(options.silent, std::string(r.policy) == "silent") << cfg.dump();
  }
}

TEST(AlertOptions, SoundAndSpeechSwitches) {
  struct Row {
    const char* global;  // JSON or nullptr
    const char* row;     // JSON or nullptr
    bool on;
  };
  const Row rows[] = {
      {nullptr, nullptr, true},         {"false", nullptr, false},      {R"("false")", nullptr, true},
      {"null", nullptr, false},         {"0", nullptr, false},          {R"("")", nullptr, false},
      {"true", R"("global")", true},    {"false", R"("global")", false}, {"false", "1", true},
      {"false", "1.0", true},           {"true", "0", false},           {"true", R"("off")", false},
      {"false", R"("on")", true},       {"false", R"("true")", true},   {"true", R"("0")", false},
      {"false", R"("ON")", false},      {"true", "null", true},         {"false", R"("")", false},
      {"true", "2", true},              {"false", "true", true},
  };
  for (const char* name : {"sound", "speak"}) {
    const char* global_key = std::string(name) == "sound" ? "alert_sound" : "speak_alert";
    for (const auto& r : rows) {
      Json cfg = {{"alert_type_settings", {{"auth", Json::object()}}}};
      if (r.global) cfg[global_key] = Json::parse(r.global);
      if (r.row) cfg["alert_type_settings"]["auth"][name] = Json::parse(r.row);
      Resolver resolve(cfg.dump().c_str());
      auto options = resolve("auth");
      EXPECT_EQ(std::string(name) == "sound" ? options.sound : options.speak, r.on) << name << " " << cfg.dump();
      // The other switch is untouched by this one's settings.
      EXPECT_TRUE(std::string(name) == "sound" ? options.speak : options.sound) << cfg.dump();
    }
  }
}

TEST(AlertOptions, DisplayMode) {
  struct Row {
    const char* global;  // JSON or nullptr
    const char* row;     // JSON or nullptr
    const char* mode;
  };
  const Row rows[] = {
      {R"("bubble")", R"("fullscreen")", "fullscreen"},
      {R"("fullscreen")", R"("")", "fullscreen"},
      {R"("fullscreen")", R"("global")", "fullscreen"},
      {R"("")", R"("")", "bubble"},
      {nullptr, nullptr, "bubble"},
      {R"("FullScreen")", nullptr, "FullScreen"},  // passed on unchanged
      {nullptr, R"("popup")", "popup"},
      {nullptr, "true", "true"},                   // text form of another kind
  };
  for (const auto& r : rows) {
    Json cfg = {{"alert_type_settings", {{"other", Json::object()}}}};
    if (r.global) cfg["alert_display_mode"] = Json::parse(r.global);
    if (r.row) cfg["alert_type_settings"]["other"]["display_mode"] = Json::parse(r.row);
    Resolver resolve(cfg.dump().c_str());
    EXPECT_EQ(resolve("other").display_mode, r.mode) << cfg.dump();
  }
}

TEST(AlertOptions, DelayConversion) {
  struct Row {
    const char* delay;  // JSON or nullptr
    std::int64_t seconds;
  };
  const Row rows[] = {
      {nullptr, 0},      {"5", 5},           {R"("5")", 5},       {R"(" 7 ")", 7},   {R"("+3")", 3},
      {"5.7", 5},        {"-0.5", 0},        {"-3", 0},           {R"("-3")", 0},    {R"("5.0")", 0},
      {R"("abc")", 0},   {"true", 1},        {"false", 0},        {"null", 0},       {"[5]", 0},
      {R"({"a":1})", 0}, {R"("")", 0},       {"10", 10},
  };
  for (const auto& r : rows) {
    Json cfg = {{"alert_type_settings", {{"hang_up", Json::object()}}}};
    if (r.delay) cfg["alert_type_settings"]["hang_up"]["remote_delay"] = Json::parse(r.delay);
    Resolver resolve(cfg.dump().c_str());
    EXPECT_EQ(resolve("hang_up").remote_delay, r.seconds) << (r.delay ? r.delay : "absent");
  }
}

TEST(AlertOptions, SilentRecordStillCarriesTheDelay) {
  Resolver resolve(R"({"alert_sound":true,"alert_type_settings":{"notice":
      {"remote_policy":"silent","display_mode":"fullscreen","sound":"on","speak":"on","remote_delay":"5"}}})");
  EXPECT_EQ(resolve("notice"), (AlertOptions{"silent", true, "none", false, false, false, 5}));
}

TEST(AlertOptions, FullRecordInFieldOrder) {
  Resolver resolve(R"({"remote_policy":"notice","alert_display_mode":"fullscreen","speak_alert":false,
      "alert_type_settings":{"auth":{"remote_policy":"auto","remote_delay":3}}})");
  EXPECT_EQ(resolve("auth"), (AlertOptions{"auto", false, "fullscreen", true, true, false, 3}));
}

TEST(AlertOptions, MalformedSectionsReadAsNoRow) {
  for (const char* cfg : {R"({"alert_type_settings":"junk","remote_policy":"notice"})",
                          R"({"alert_type_settings":{"auth":[1,2]},"remote_policy":"notice"})",
                          R"({"alert_type_settings":null,"remote_policy":"notice"})"}) {
    Resolver resolve(cfg);
    EXPECT_EQ(resolve("auth"), (AlertOptions{"notice", false, "bubble", false, true, true, 0})) << cfg;
  }
}

TEST(AlertOptions, SameResultEnabledOrNotAndNothingChanges) {
  const char* cfg_text = R"({"remote_policy":"notice","alert_type_settings":{"violation":{"remote_delay":4}}})";
  Resolver disabled(cfg_text);
  ASSERT_FALSE(disabled.features.enabled);

  auto dir = anchor_test::fresh_dir("options-enabled");
  std::ofstream(dir / "anchor_receiver.marker") << "";
  anchor_test::use_counting_utils();
  FakeHost host(Json::parse(cfg_text), (dir / "app").string());
  AnchorFeatures enabled(host);
  ASSERT_TRUE(enabled.enabled);

  auto before = host.cfg.snapshot();
  EXPECT_EQ(disabled("violation"), enabled.alert_options("violation"));
  EXPECT_EQ(host.cfg.snapshot(), before);
  EXPECT_EQ(disabled.host.cfg.snapshot(), Json::parse(cfg_text));
}

}  // namespace
