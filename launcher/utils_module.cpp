#include "launcher/utils_module.h"

#include "launcher/logging.h"
#include "launcher/module_registry.h"

namespace live {
namespace {

template <class F>
F* utils_function(const char* name) {
  auto module = ModuleRegistry::instance().load(UTILS_MODULE);
  return module->function<F>(name);
}

}  // namespace

void utils_save_config(const ConfigTree& cfg) noexcept {
  try {
    utils_save_config_or_throw(cfg);
  } catch (...) {
    log_caught_failure(HOST_CHANNEL, "saving the configuration");
  }
}

void utils_save_config_or_throw(const ConfigTree& cfg) {
  auto save = utils_function<void(const ConfigTree&)>(UTILS_SAVE_CONFIG);
  if (!save) throw ModuleError("utils has no save_config");
  save(cfg);
}

void utils_speak_stop() noexcept {
  try {
    if (auto stop = utils_function<void()>(UTILS_SPEAK_STOP)) stop();
  } catch (...) {
  }
}

void utils_speak(const std::string& text) noexcept {
  try {
    if (auto speak = utils_function<void(const char*)>(UTILS_SPEAK)) speak(text.c_str());
  } catch (...) {
  }
}

}  // namespace live
