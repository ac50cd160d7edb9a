// The real utils.so, looked up by name along the search path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "launcher/config_file.h"
#include "launcher/module_registry.h"
#include "launcher/utils_module.h"

namespace fs = std::filesystem;

namespace {

TEST(UtilsModule, SaveConfigPersistsTheWholeTreeThroughTheModule) {
  auto dir = fs::temp_directory_path() / ("live-utils-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto file = dir / "config.json";
  ::setenv("LIVE_RECEIVER_CONFIG", file.c_str(), 1);
  live::ModuleRegistry::instance().insert_search_dir_front(LIVE_UTILS_MODULE_DIR);

  live::ConfigTree cfg(live::Json::parse(R"({"receiver_mode":"anchor","remote_max_windows":1,"x":1.0})"));
  live::utils_save_config(cfg);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(live::load_config_file(file).tree.dump(), cfg.snapshot().dump());
  ::unsetenv("LIVE_RECEIVER_CONFIG");
  fs::remove_all(dir);
}

TEST(UtilsModule, MissingModuleIsTolerated) {
  auto& registry = live::ModuleRegistry::instance();
  auto saved_path = registry.search_path();
  auto saved = registry.find("utils");
  registry.remove("utils");
  registry.set_search_path({"/nonexistent"});
  live::ConfigTree cfg;
  EXPECT_NO_THROW(live::utils_save_config(cfg));
  EXPECT_NO_THROW(live::utils_speak_stop());
  registry.set_search_path(saved_path);
  if (saved) registry.enter(saved);
}

}  // namespace
