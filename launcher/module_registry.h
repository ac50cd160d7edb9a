#pragma once
// Loading modules from files by name: the process-wide registry of loaded
// modules and the search path of directories.
//
// Thread: any; the registry and the search path each have their own mutex.
// Loading (dlopen and the module's initialisation) runs outside the registry
// lock, so a module that looks up modules while it initialises cannot
// deadlock -- it receives the entry made for it before its code ran.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace live {

struct ModuleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// File name suffix of a loadable module on this platform.
inline constexpr const char* MODULE_SUFFIX = ".so";

// Symbol names of the business-module interface. The process's own `main`
// cannot clash with these C symbols.
inline constexpr const char* MODULE_INIT_SYMBOL = "live_module_init";  // optional: void()
inline constexpr const char* MODULE_MAIN_SYMBOL = "live_module_main";  // void()

class Module {
 public:
  // A module to be loaded from `path` (not loaded yet).
  Module(std::string name, std::string path);
  // A component that is part of this executable: symbols come from the process.
  static std::shared_ptr<Module> builtin(std::string name);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool is_builtin() const { return builtin_; }

  // dlopen (runs the file's static initialisers), then its optional
  // live_module_init. Throws ModuleError with the loader's message.
  void load_and_initialise();

  // The address of an exported symbol, or nullptr.
  void* symbol(const char* name) const;
  template <class F>
  F* function(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  std::string name_;
  std::string path_;
  bool builtin_ = false;
  void* handle_ = nullptr;
};

class ModuleRegistry {
 public:
  static ModuleRegistry& instance();

  // The registered module, or nullptr.
  std::shared_ptr<Module> find(const std::string& name) const;
  // Enters `module` under its name, replacing any entry of that name.
  void enter(std::shared_ptr<Module> module);
  void remove(const std::string& name);

  // Load by name: the registry first, then "<dir>/<name>.so" along the search
  // path. Throws ModuleError("No module named '<name>'") when not found.
  std::shared_ptr<Module> load(const std::string& name);

  // Load `name` from a given file: create, enter, then initialise, in that
  // order, so lookups during initialisation see this very module. The entry
  // stays when initialisation fails.
  std::shared_ptr<Module> load_file(const std::string& name, const std::string& path);

  std::vector<std::string> search_path() const;
  // Inserts `dir` at the front unless that exact text is already an entry
  // anywhere in the list; returns whether it was inserted.
  bool insert_search_dir_front(const std::string& dir);
  void set_search_path(std::vector<std::string> dirs);

 private:
  ModuleRegistry() = default;

  mutable std::mutex modules_mutex_;
  std::map<std::string, std::shared_ptr<Module>> modules_;
  mutable std::mutex path_mutex_;
  std::vector<std::string> search_path_;
};

}  // namespace live
