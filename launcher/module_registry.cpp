#include "launcher/module_registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

namespace live {

Module::Module(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

std::shared_ptr<Module> Module::builtin(std::string name) {
  auto m = std::make_shared<Module>(std::move(name), std::string());
  m->builtin_ = true;
  m->handle_ = ::dlopen(nullptr, RTLD_NOW);
  return m;
}

// Modules stay mapped for the life of the process: code of theirs may still
// sit on other threads' stacks or in posted callbacks.
Module::~Module() = default;

void Module::load_and_initialise() {
  if (builtin_) return;
  ::dlerror();
  void* handle = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    throw ModuleError(err ? err : ("cannot load " + path_));
  }
  handle_ = handle;
  if (auto init = function<void()>(MODULE_INIT_SYMBOL)) init();
}

void* Module::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

ModuleRegistry& ModuleRegistry::instance() {
  static ModuleRegistry registry;
  return registry;
}

std::shared_ptr<Module> ModuleRegistry::find(const std::string& name) const {
  std::lock_guard lock(modules_mutex_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

void ModuleRegistry::enter(std::shared_ptr<Module> module) {
  std::lock_guard lock(modules_mutex_);
  modules_[module->name()] = std::move(module);
}

void ModuleRegistry::remove(const std::string& name) {
  std::lock_guard lock(modules_mutex_);
  modules_.erase(name);
}

std::shared_ptr<Module> ModuleRegistry::load(const std::string& name) {
  if (auto m = find(name)) return m;
  for (const auto& dir : search_path()) {
    std::filesystem::path file = std::filesystem::path(dir) / (name + MODULE_SUFFIX);
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return load_file(name, file.string());
  }
  throw ModuleError("No module named '" + name + "'");
}

std::shared_ptr<Module> ModuleRegistry::load_file(const std::string& name, const std::string& path) {
  auto module = std::make_shared<Module>(name, path);
  enter(module);
  module->load_and_initialise();
  return module;
}

std::vector<std::string> ModuleRegistry::search_path() const {
  std::lock_guard lock(path_mutex_);
  return search_path_;
}

bool ModuleRegistry::insert_search_dir_front(const std::string& dir) {
  std::lock_guard lock(path_mutex_);
  if (std::find(search_path_.begin(), search_path_.end(), dir) != search_path_.end()) return false;
  search_path_.insert(search_path_.begin(), dir);
  return true;
}

void ModuleRegistry::set_search_path(std::vector<std::string> dirs) {
  std::lock_guard lock(path_mutex_);
  search_path_ = std::move(dirs);
}

}  // namespace live
