#pragma once
// The start-up shell of the executable: finds the application directory,
// loads the business module `receiver` from it and runs the module's main,
// reporting any failure on stderr and in a modal box.
// Thread: the process's main thread only.
#include <memory>
#include <string>

#include "launcher/module_registry.h"

namespace live::main_shell {

inline constexpr const char* APP_TITLE = "直播接收端";
inline constexpr const char* LOAD_FAILURE_TEXT = "业务代码加载失败，请重新下载完整安装包。\n%s";
inline constexpr const char* RECEIVER_MISSING = "未找到 receiver（业务代码缺失），请重新下载完整安装包";
inline constexpr const char* RECEIVER_MODULE = "receiver";

// Thrown by the business module to end the process with `code`. It is not an
// ordinary failure: no trace, no box.
struct ExitRequest {
  int code = 0;
};

// Directory of the executable file, absolute.
std::string _app_dir();

// Loads and initialises the business module from the application directory.
// Throws ModuleError(RECEIVER_MISSING) when the file is absent, and whatever
// loading or initialising raises.
std::shared_ptr<Module> _load_receiver();

// Loads the business module and calls its main; reports every ordinary
// failure (trace on stderr, then the box) and returns. ExitRequest passes.
void main();

// The executable's entry: carried facilities, worker hand-over, then main().
int start(int argc, char** argv);

// Test seam: makes _app_dir() answer `dir` (empty restores the real one).
void set_app_dir_for_tests(std::string dir);

}  // namespace live::main_shell
