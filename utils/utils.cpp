// The companion module `utils`: persisting the configuration and speech.
// Symbols it uses from the executable (ConfigTree, save_config_file, ...)
// resolve against the executable at load time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "launcher/config_file.h"
#include "launcher/config_tree.h"
#include "launcher/logging.h"

extern char** environ;

namespace {

// One speech process and its reaper. The reaper waits for the exit without
// collecting it (WNOWAIT) and collects it under the lock, so a stop that
// holds the lock and sees `reaped` false signals a pid that is still ours,
// never one the system has handed to another process since. No exited
// speech stays behind as a zombie.
struct SpeechChild {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable done;
  bool reaped = false;
};

std::mutex speech_mutex;  // guards `speech`
std::shared_ptr<SpeechChild> speech;

void watch(const std::shared_ptr<SpeechChild>& child) {
  std::thread([child] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(child->mutex);
    ::waitpid(child->pid, nullptr, 0);
    child->reaped = true;
    child->done.notify_all();
  }).detach();
}

void end(const std::shared_ptr<SpeechChild>& child) {
  std::unique_lock lock(child->mutex);
  if (!child->reaped) ::kill(child->pid, SIGTERM);
  if (!child->done.wait_for(lock, std::chrono::seconds(2), [&] { return child->reaped; })) {
    ::kill(child->pid, SIGKILL);
    child->done.wait(lock, [&] { return child->reaped; });
  }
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

// Thread: any. Stops speech output; the speech process has ended when it returns.
extern "C" void speak_stop() {
  std::shared_ptr<SpeechChild> child;
  {
    std::lock_guard lock(speech_mutex);
    child = std::move(speech);
  }
  if (child) end(child);
}

extern "C" void speak(const char* text) {
  speak_stop();
  std::string arg = text ? text : "";
  // "--" keeps an alert text that starts with '-' from being read as an option.
  char* argv[] = {const_cast<char*>("espeak-ng"), const_cast<char*>("-v"), const_cast<char*>("cmn"),
                  const_cast<char*>("--"), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return;
  auto child = std::make_shared<SpeechChild>();
  child->pid = pid;
  watch(child);
  std::shared_ptr<SpeechChild> replaced;
  {
    std::lock_guard lock(speech_mutex);
    replaced = std::exchange(speech, child);
  }
  if (replaced) end(replaced);  // two speakers at once: the later one wins
}
