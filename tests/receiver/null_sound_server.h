#pragma once
// A private PulseAudio server for tests: a null sink (sound goes nowhere),
// reached over a unix socket in a scratch directory; nothing of the user's
// session and no network. Absent when pulseaudio is not installed.
//
// Thread: the test's thread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// The process ids of this process's children, all threads' together.
inline std::set<pid_t> child_processes() {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) children.insert(pid);
  }
  return children;
}

class NullSoundServer {
 public:
  explicit NullSoundServer(const std::filesystem::path& dir) : dir_(dir) {
    if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0) return;
    std::filesystem::create_directories(dir_);
    const std::string socket = (dir_ / "native").string();
    const std::string home = "HOME=" + dir_.string(), runtime = "XDG_RUNTIME_DIR=" + dir_.string(),
                      pulse_runtime = "PULSE_RUNTIME_PATH=" + dir_.string();
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                     "--use-pid-file=no", "-L", "module-null-sink sink_name=test_sink",
                                     "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {home, runtime, pulse_runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "pulseaudio.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const bool started = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) {
      pid_ = -1;
      return;
    }
    server_ = "unix:" + socket;
    // Up once it answers; the limit only notices a server that never comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !answers()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~NullSoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NullSoundServer(const NullSoundServer&) = delete;
  NullSoundServer& operator=(const NullSoundServer&) = delete;

  bool running() const { return pid_ > 0 && ready_; }
  pid_t pid() const { return pid_; }
  // For PULSE_SERVER.
  const std::string& server() const { return server_; }

  // `pactl list short sink-inputs`: one line per stream playing into the sink.
  std::vector<std::string> sink_inputs() const { return lines("list short sink-inputs"); }
  // The client names of the streams ("application.name").
  std::string sink_input_details() const {
    std::string all;
    for (const auto& line : lines("list sink-inputs")) all += line + "\n";
    return all;
  }

 private:
  bool answers() {
    ready_ = true;
    const auto out = lines("list short sinks");
    ready_ = !out.empty() && out.front().find("test_sink") != std::string::npos;
    return ready_;
  }
  std::vector<std::string> lines(const std::string& command) const {
    std::vector<std::string> out;
    if (!ready_) return out;
    const std::string line = "PULSE_SERVER='" + server_ + "' pactl " + command + " 2>/dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return out;
    char buffer[1024];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string server_;
};

}  // namespace test_support
