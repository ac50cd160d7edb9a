#include "launcher/main_shell.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "launcher/carried_facilities.h"
#include "launcher/command_line.h"
#include "launcher/error_box.h"
#include "launcher/stack_trace.h"
#include "launcher/worker.h"

namespace live::main_shell {
namespace fs = std::filesystem;
namespace {

std::mutex app_dir_mutex;
std::string app_dir_override;

std::string replace_placeholder(std::string text, const std::string& value) {
  auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

void report_failure(const std::exception_ptr& failure) {
  std::string trace = format_failure_trace(failure);
  std::fwrite(trace.data(), 1, trace.size(), stderr);
  std::fflush(stderr);
  show_error_box(APP_TITLE, replace_placeholder(LOAD_FAILURE_TEXT, exception_message(failure)));
}

}  // namespace

void set_app_dir_for_tests(std::string dir) {
  std::lock_guard lock(app_dir_mutex);
  app_dir_override = std::move(dir);
}

std::string _app_dir() {
  {
    std::lock_guard lock(app_dir_mutex);
    if (!app_dir_override.empty()) return app_dir_override;
  }
  // The components are linked into the executable, so the launcher's own file
  // and the packaged executable are the same file.
  return fs::path(self_executable()).parent_path().string();
}

std::shared_ptr<Module> _load_receiver() {
  std::string dir = _app_dir();
  auto& registry = ModuleRegistry::instance();
  registry.insert_search_dir_front(dir);
  fs::path file = fs::path(dir) / (std::string(RECEIVER_MODULE) + MODULE_SUFFIX);
  std::error_code ec;
  if (!fs::exists(file, ec)) throw ModuleError(RECEIVER_MISSING);
  return registry.load_file(RECEIVER_MODULE, file.string());
}

void main() {
  try {
    auto receiver = _load_receiver();
    auto entry = receiver->function<void()>(MODULE_MAIN_SYMBOL);
    if (!entry) {
      throw ModuleError(std::string("module 'receiver' has no attribute 'main' (") + MODULE_MAIN_SYMBOL +
                        " not exported)");
    }
    entry();
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    report_failure(std::current_exception());
  }
}

int start(int argc, char** argv) {
  const bool worker = is_worker_child(argc, argv);
  if (!worker) {
    // Answered before any facility starts: --help works without a display,
    // and a refused command line starts nothing.
    const CommandLine line = read_command_line(std::vector<std::string>(argv, argv + argc));
    if (line.action != CommandLine::Action::run) {
      std::FILE* out = line.action == CommandLine::Action::refuse ? stderr : stdout;
      std::fwrite(line.text.data(), 1, line.text.size(), out);
      std::fflush(out);
      return line.exit_code;
    }
  }
  CarriedFacilities facilities(argc, argv, worker);
  if (worker) return run_worker_child(argc, argv);
  try {
    main();
  } catch (const ExitRequest& exit) {
    return exit.code;
  }
  return 0;
}

}  // namespace live::main_shell
