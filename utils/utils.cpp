// The companion module `utils`: persisting the configuration and speech.
// Symbols it uses from the executable (ConfigTree, save_config_file, ...)
// resolve against the executable at load time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <string>

#include "launcher/config_file.h"
#include "launcher/config_tree.h"
#include "launcher/logging.h"

extern char** environ;

namespace {

std::mutex speech_mutex;
pid_t speech_pid = -1;  // the running speech process, if any

void reap_locked() {
  if (speech_pid > 0 && ::waitpid(speech_pid, nullptr, WNOHANG) == speech_pid) speech_pid = -1;
}

}  // namespace

// Thread: any. Persists the whole tree to the host's configuration file.
// Throws on failure; the components that call it ignore that, the host logs it.
extern "C" void save_config(const live::ConfigTree& cfg) {
  live::save_config_file(live::default_config_path(), cfg.snapshot());
}

// Thread: any. Speaks `text` in Mandarin with espeak-ng, replacing what is
// being spoken now.
extern "C" void speak(const char* text);

// Thread: any. Stops speech output.
extern "C" void speak_stop() {
  std::lock_guard lock(speech_mutex);
  reap_locked();
  if (speech_pid > 0) {
    ::kill(speech_pid, SIGTERM);
    ::waitpid(speech_pid, nullptr, 0);
    speech_pid = -1;
  }
}

extern "C" void speak(const char* text) {
  speak_stop();
  std::lock_guard lock(speech_mutex);
  std::string arg = text ? text : "";
  // "--" keeps an alert text that starts with '-' from being read as an option.
  char* argv[] = {const_cast<char*>("espeak-ng"), const_cast<char*>("-v"), const_cast<char*>("cmn"),
                  const_cast<char*>("--"), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0) speech_pid = pid;
  posix_spawn_file_actions_destroy(&actions);
}
