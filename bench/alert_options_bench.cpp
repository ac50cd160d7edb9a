// Cost of resolving one alert's options on a fully filled configuration:
// by known key, and by keyword classification of the alert text.
#include <benchmark/benchmark.h>

#include "anchor/anchor_features.h"

namespace {

class BenchHost : public live::HostApp {
 public:
  using live::HostApp::HostApp;
  void _show_alert_window(const std::string&, const live::Json&, const std::string&) override {}
  void _stop_alarm() override {}
};

live::Json filled_config() {
  live::Json cfg = live::anchor::DEFAULTS;
  cfg["remote_policy"] = "auto";
  cfg["alert_type_settings"] = live::anchor::TYPE_SETTINGS;
  cfg["alert_type_settings"]["violation"]["remote_delay"] = "5";
  cfg["cloud"] = {{"server", "https://relay.example"}, {"topic", "room-001"}, {"token", "t"}};
  return cfg;
}

void BM_AlertOptionsKnownKey(benchmark::State& state) {
  BenchHost host(filled_config(), nullptr, "/nonexistent/app");
  live::anchor::AnchorFeatures features(host);
  const live::Json key = "violation";
  for (auto _ : state) benchmark::DoNotOptimize(features.alert_options(key));
}
BENCHMARK(BM_AlertOptionsKnownKey);

void BM_AlertOptionsClassified(benchmark::State& state) {
  BenchHost host(filled_config(), nullptr, "/nonexistent/app");
  host._alert_message.set("您的直播间存在未经授权使用他人作品的情况，请在 30 秒内处理，否则将被限时屏蔽");
  live::anchor::AnchorFeatures features(host);
  const live::Json key = "";
  for (auto _ : state) benchmark::DoNotOptimize(features.alert_options(key));
}
BENCHMARK(BM_AlertOptionsClassified);

}  // namespace

BENCHMARK_MAIN();
