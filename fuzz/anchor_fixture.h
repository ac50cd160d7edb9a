#pragma once
// An anchor extension for the fuzz targets, built the way its tests build one:
// a host without windows, inline tasks, a desktop that only records. Nothing
// here opens a window, starts a thread or reaches the network.
#include <cstdlib>
#include <memory>
#include <string>

#include "anchor/anchor_features.h"
#include "fuzz/fuzz_support.h"
#include "launcher/logging.h"
#include "launcher/module_registry.h"
#include "tests/anchor/anchor_test_support.h"

namespace fuzz {

// APP_DIR for every fuzzed host. The marker file is looked for beside it, and
// this directory does not exist, so only the `cfg` under test decides whether
// the extension is enabled.
inline constexpr const char* FUZZ_APP_DIR = "/nonexistent/live-receiver-fuzz/app";

inline live::anchor::AnchorEnvironment quiet_environment() {
  live::anchor::AnchorEnvironment env;
  env.clock = [] { return 1'700'000'000.0; };
  env.tasks = std::make_shared<anchor_test::FakeTasks>();
  env.desktop = std::make_shared<anchor_test::FakeDesktop>();
  env.relay_base = "http://127.0.0.1:8765";
  env.viewer_host = "http://127.0.0.1:8765/";
  return env;
}

struct Anchor {
  explicit Anchor(live::Json cfg) : host(std::move(cfg), FUZZ_APP_DIR), features(host, quiet_environment()) {}
  anchor_test::FakeHost host;
  live::anchor::AnchorFeatures features;
};

// Qt stays off any display; the extension's and the host's channels are quiet.
inline void init_anchor_process() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  silence(live::log_channel(live::ANCHOR_CHANNEL));
  silence(live::log_channel(live::HOST_CHANNEL));
  // No module directory: an enabled extension's save through utils finds no
  // module and does nothing, so no run writes a configuration file.
  live::ModuleRegistry::instance().set_search_path({});
}

}  // namespace fuzz
