#pragma once
// The program's own command line, read before anything else starts: --help
// and --version answer at once without a display or a configuration, a
// mistyped option or an --alert that could never be shown is refused with a
// message and status 2, so a script that calls us learns of its mistake
// instead of seeing the command line "handed over" and lost.
//
// Options of the toolkit (-platform, -display, ...) pass through untouched.
//
// Thread: the main thread, before the application object exists.
#include <string>
#include <vector>

namespace live {

// The project version from the build.
const char* program_version();

struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  // help/version: the text for stdout; refuse: the message for stderr.
  std::string text;
  int exit_code = 0;  // for every action but run
};

// `arguments` as main() got them, the program's path first.
CommandLine read_command_line(const std::vector<std::string>& arguments);

}  // namespace live
