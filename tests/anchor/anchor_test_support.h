#pragma once
// Shared fixture pieces for the anchor extension's tests.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/host_app.h"

namespace anchor_test {

// A host whose windows are records, for tests that do not look at windows.
class FakeHost : public live::HostApp {
 public:
  explicit FakeHost(live::Json cfg = live::Json::object(), std::string app_dir = {})
      : live::HostApp(std::move(cfg), nullptr, std::move(app_dir)) {}
  void _show_alert_window(const std::string& machine, const live::Json& countdown,
                          const std::string& message) override {
    fullscreen_calls.push_back(machine);
  }
  void _stop_alarm() override { ++alarm_stops; }
  std::vector<std::string> fullscreen_calls;
  int alarm_stops = 0;
};

// Every tree handed to utils.save_config since the last reset.
std::vector<live::Json>& saved_trees();
// While set, the stand-in save_config throws this text after recording.
void set_save_failure(std::string text);
// Routes "utils" to the counting stand-in module.
void use_counting_utils();

// A fresh directory for one test; the marker goes into its parent, so APP_DIR
// for a test is <dir>/app.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace anchor_test
