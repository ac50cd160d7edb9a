// Construction of the extension: enabling, defaults, legacy carry-over, persisting.
#include <gtest/gtest.h>

#include <fstream>

#include "anchor/anchor_features.h"
#include "launcher/module_registry.h"
#include "launcher/worker.h"
#include "tests/anchor/anchor_test_support.h"

namespace fs = std::filesystem;
using anchor_test::FakeHost;
using live::Json;
using live::anchor::AnchorFeatures;

namespace {

class AnchorConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    anchor_test::use_counting_utils();
    anchor_test::saved_trees().clear();
    anchor_test::set_save_failure({});
    dir = anchor_test::fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { anchor_test::set_save_failure({}); }

  std::string app_dir() const { return (dir / "app").string(); }
  void place_marker() const { std::ofstream(dir / "anchor_receiver.marker") << ""; }
  void remove_marker() const { fs::remove_all(dir / "anchor_receiver.marker"); }

  fs::path dir;
};

// The whole tree a marker start on {} leaves, key order included.
const char* FILLED_FROM_EMPTY = R"({"receiver_mode":"anchor","alert_display_mode":"bubble","auto_remote_on_alert":true,)"
    R"("remote_connect_mode":"auto","remote_quality":"balance","remote_duplicate_policy":"once_60s",)"
    R"("remote_max_windows":1,"remote_auto_close":"never","alert_type_settings":{)"
    R"("face_verify":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("violation":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("same_content":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("record_warn":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("low_interaction":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("health_score":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("auth":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("notice":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("hang_up":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("content_infringe":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("offline":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0},)"
    R"("other":{"remote_policy":"follow","display_mode":"global","sound":"global","speak":"global","remote_delay":0}},)"
    R"("remote_policy":"auto"})";

TEST_F(AnchorConfigTest, EnablingMatrix) {
  struct Row {
    const char* receiver_mode;  // JSON, or nullptr for absent
    bool enabled_without_marker;
  };
  const Row rows[] = {
      {nullptr, false},        {R"("anchor")", true},  {R"("Anchor")", false}, {R"("ANCHOR")", false},
      {R"("anchor ")", false}, {R"("")", false},       {"null", false},        {"1", false},
      {"true", false},         {R"(["anchor"])", false}, {R"("normal")", false},
  };
  for (bool marker : {false, true}) {
    marker ? place_marker() : remove_marker();
    for (const auto& r : rows) {
      Json cfg = Json::object();
      if (r.receiver_mode) cfg["receiver_mode"] = Json::parse(r.receiver_mode);
      anchor_test::saved_trees().clear();
      FakeHost host(cfg, app_dir());
      AnchorFeatures features(host);
      const bool expected = marker || r.enabled_without_marker;
      std::string shown = std::string(marker ? "marker, " : "no marker, ") + (r.receiver_mode ? r.receiver_mode : "absent");
      EXPECT_EQ(features.enabled, expected) << shown;
      EXPECT_EQ(anchor_test::saved_trees().size(), expected ? 1u : 0u) << shown;
      if (!expected) {
        EXPECT_EQ(host.cfg.snapshot().dump(), cfg.dump()) << shown;
      }
    }
  }
}

TEST_F(AnchorConfigTest, MarkerThatIsADirectoryEnablesToo) {
  fs::create_directories(dir / "anchor_receiver.marker");
  FakeHost host(Json::object(), app_dir());
  EXPECT_TRUE(AnchorFeatures(host).enabled);
}

TEST_F(AnchorConfigTest, MarkerStartOnEmptyTreeFillsEverythingAndSavesOnce) {
  place_marker();
  FakeHost host(Json::object(), app_dir());
  AnchorFeatures features(host);
  EXPECT_TRUE(features.enabled);
  EXPECT_EQ(host.cfg.snapshot().dump(), FILLED_FROM_EMPTY);
  ASSERT_EQ(anchor_test::saved_trees().size(), 1u);
  EXPECT_EQ(anchor_test::saved_trees()[0].dump(), FILLED_FROM_EMPTY);  // saved after filling

  // The next start without the marker stays enabled through receiver_mode,
  // and still saves although nothing changes.
  remove_marker();
  anchor_test::saved_trees().clear();
  FakeHost again(Json::parse(FILLED_FROM_EMPTY), app_dir());
  AnchorFeatures second(again);
  EXPECT_TRUE(second.enabled);
  EXPECT_EQ(again.cfg.snapshot().dump(), FILLED_FROM_EMPTY);
  EXPECT_EQ(anchor_test::saved_trees().size(), 1u);
}

TEST_F(AnchorConfigTest, MarkerWithAnotherModeKeepsItAndDoesNotEnableLater) {
  place_marker();
  FakeHost host(Json{{"receiver_mode", "normal"}}, app_dir());
  AnchorFeatures features(host);
  EXPECT_TRUE(features.enabled);
  EXPECT_EQ(host.cfg.get({"receiver_mode"}), Json("normal"));
  remove_marker();
  FakeHost later(host.cfg.snapshot(), app_dir());
  EXPECT_FALSE(AnchorFeatures(later).enabled);
}

TEST_F(AnchorConfigTest, MarkerBesideTheExecutableWhenAppDirIsEmpty) {
  auto marker = fs::path(live::self_executable()).parent_path() / "anchor_receiver.marker";
  FakeHost host(Json::object());
  AnchorFeatures features(host);
  EXPECT_EQ(features.marker_path(), marker.string());
  EXPECT_FALSE(features.enabled);
  std::ofstream(marker) << "";
  FakeHost with_marker(Json::object());
  bool enabled = AnchorFeatures(with_marker).enabled;
  fs::remove(marker);
  EXPECT_TRUE(enabled);
}

TEST_F(AnchorConfigTest, AppDirWithTrailingSlashLooksInsideIt) {
  FakeHost host(Json::object(), app_dir() + "/");
  EXPECT_EQ(AnchorFeatures(host).marker_path(), app_dir() + "/anchor_receiver.marker");
}

TEST_F(AnchorConfigTest, PresentValuesAreKeptEvenNull) {
  FakeHost host(Json::parse(R"({"receiver_mode":"anchor","remote_quality":null,"remote_max_windows":0,
                               "alert_display_mode":"","remote_policy":"sometimes"})"),
                app_dir());
  AnchorFeatures features(host);
  EXPECT_EQ(host.cfg.get({"remote_quality"}), Json(nullptr));
  EXPECT_EQ(host.cfg.get({"remote_max_windows"}), Json(0));
  EXPECT_EQ(host.cfg.get({"alert_display_mode"}), Json(""));
  EXPECT_EQ(host.cfg.get({"remote_policy"}), Json("sometimes"));  // non-empty: left alone
}

TEST_F(AnchorConfigTest, GlobalLegacyStep) {
  struct Row {
    const char* auto_remote_on_alert;  // JSON or nullptr (absent)
    const char* remote_connect_mode;   // JSON or nullptr (absent)
    const char* stored_policy;         // JSON or nullptr (absent)
    const char* expected;
  };
  const Row rows[] = {
      {"false", R"("auto")", nullptr, "notice"},
      {"0", R"("auto")", nullptr, "notice"},
      {"null", R"("auto")", nullptr, "notice"},
      {R"("")", R"("auto")", nullptr, "notice"},
      {R"("false")", R"("auto")", nullptr, "auto"},  // a non-empty text
      {"true", R"("auto")", nullptr, "auto"},
      {"true", R"("manual")", nullptr, "notice"},
      {"true", R"("Auto")", nullptr, "notice"},
      {"true", R"("")", nullptr, "auto"},   // empty: or else "auto"
      {"true", "null", nullptr, "auto"},
      {"true", nullptr, nullptr, "auto"},   // absent: the default "auto" is filled first
      {nullptr, nullptr, nullptr, "auto"},  // absent switch: the default true is filled first
      {"false", R"("auto")", R"("")", "notice"},  // stored empty text: as if absent
      {"false", R"("auto")", "null", "notice"},
      {"true", R"("auto")", R"("silent")", "silent"},
      {"true", R"("auto")", R"("weird")", "weird"},
  };
  for (const auto& r : rows) {
    Json cfg = {{"receiver_mode", "anchor"}};
    if (r.auto_remote_on_alert) cfg["auto_remote_on_alert"] = Json::parse(r.auto_remote_on_alert);
    if (r.remote_connect_mode) cfg["remote_connect_mode"] = Json::parse(r.remote_connect_mode);
    if (r.stored_policy) cfg["remote_policy"] = Json::parse(r.stored_policy);
    FakeHost host(cfg, app_dir());
    AnchorFeatures features(host);
    EXPECT_EQ(host.cfg.get({"remote_policy"}), Json(r.expected)) << cfg.dump();
  }
}

TEST_F(AnchorConfigTest, PerTypeLegacyStep) {
  struct Row {
    const char* row;  // the stored face_verify row
    const char* expected_policy;
  };
  const Row rows[] = {
      {R"({"auto_remote":1})", "auto"},
      {R"({"auto_remote":1.0})", "auto"},
      {R"({"auto_remote":true})", "auto"},
      {R"({"auto_remote":"on"})", "auto"},
      {R"({"auto_remote":"1"})", "auto"},
      {R"({"auto_remote":"On"})", "follow"},
      {R"({"auto_remote":2})", "follow"},
      {R"({"auto_remote":0})", "notice"},
      {R"({"auto_remote":0.0})", "notice"},
      {R"({"auto_remote":"false"})", "notice"},
      {R"({"auto_remote":"off"})", "notice"},
      {R"({"auto_remote":null})", "follow"},
      {R"({})", "follow"},
      {R"({"remote_policy":"silent","auto_remote":"on"})", "silent"},
      {R"({"remote_policy":"","auto_remote":"on"})", "auto"},
  };
  for (const auto& r : rows) {
    Json stored = Json::parse(r.row);
    Json cfg = {{"receiver_mode", "anchor"}, {"alert_type_settings", {{"face_verify", stored}}}};
    FakeHost host(cfg, app_dir());
    AnchorFeatures features(host);
    auto row = host.cfg.get({"alert_type_settings", "face_verify"});
    ASSERT_TRUE(row) << r.row;
    EXPECT_EQ((*row)["remote_policy"], Json(r.expected_policy)) << r.row;
    if (stored.contains("auto_remote")) {
      EXPECT_EQ((*row)["auto_remote"], stored["auto_remote"]) << r.row;
    }
    EXPECT_EQ((*row)["remote_delay"], Json(0)) << r.row;
  }
}

TEST_F(AnchorConfigTest, RowsOfUnknownTypesAndExtraFieldsAreUntouched) {
  Json cfg = Json::parse(R"({"receiver_mode":"anchor","alert_type_settings":{
      "custom":{"auto_remote":"on"},"violation":{"sound":"off","note":"mine","remote_delay":5}}})");
  FakeHost host(cfg, app_dir());
  AnchorFeatures features(host);
  EXPECT_EQ(host.cfg.get({"alert_type_settings", "custom"}), Json::parse(R"({"auto_remote":"on"})"));
  EXPECT_EQ(host.cfg.get({"alert_type_settings", "violation"})->dump(),
            R"({"sound":"off","note":"mine","remote_delay":5,"remote_policy":"follow","display_mode":"global","speak":"global"})");
}

// Values outside the data model: nothing the user stored is silently lost.
TEST_F(AnchorConfigTest, MalformedSectionsAreNeverOverwritten) {
  place_marker();
  {
    FakeHost host(Json(nullptr), app_dir());  // null tree: becomes an object and is filled
    AnchorFeatures features(host);
    EXPECT_EQ(host.cfg.snapshot().dump(), FILLED_FROM_EMPTY);
  }
  {
    FakeHost host(Json::array({1, 2}), app_dir());  // not an object at all: left alone
    AnchorFeatures features(host);
    EXPECT_TRUE(features.enabled);
    EXPECT_EQ(host.cfg.snapshot(), Json::array({1, 2}));
  }
  {
    FakeHost host(Json::parse(R"({"alert_type_settings":"keep me"})"), app_dir());
    AnchorFeatures features(host);
    EXPECT_EQ(host.cfg.get({"alert_type_settings"}), Json("keep me"));
    EXPECT_EQ(host.cfg.get({"remote_policy"}), Json("auto"));  // the global steps still ran
  }
  {
    FakeHost host(Json::parse(R"({"alert_type_settings":{"violation":[1],"auth":null}})"), app_dir());
    AnchorFeatures features(host);
    EXPECT_EQ(host.cfg.get({"alert_type_settings", "violation"}), Json::array({1}));
    EXPECT_EQ(host.cfg.get({"alert_type_settings", "auth", "remote_policy"}), Json("follow"));  // empty: replaced
    EXPECT_EQ(host.cfg.get({"alert_type_settings", "other", "remote_policy"}), Json("follow"));
  }
}

TEST_F(AnchorConfigTest, FailingOrMissingSaveIsIgnoredAndValuesStay) {
  place_marker();
  anchor_test::set_save_failure("disk full");
  FakeHost host(Json::object(), app_dir());
  AnchorFeatures features(host);
  EXPECT_EQ(anchor_test::saved_trees().size(), 1u);
  EXPECT_EQ(host.cfg.snapshot().dump(), FILLED_FROM_EMPTY);

  auto& registry = live::ModuleRegistry::instance();
  auto path = registry.search_path();
  registry.remove("utils");
  registry.set_search_path({});
  FakeHost without_utils(Json::object(), app_dir());
  AnchorFeatures no_utils(without_utils);
  EXPECT_EQ(without_utils.cfg.snapshot().dump(), FILLED_FROM_EMPTY);
  registry.set_search_path(path);
}

}  // namespace
