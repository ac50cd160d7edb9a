/*
 * Starts a child with posix_spawn and follows it by polling: running() reaps it without blocking
 * and stores the wait status, which wait_exit() and exit_code() then read. Output takes a separate
 * path through a file on disk, reread in full at each query, so it stays readable after the child
 * has ended. Two free functions look up any pid in /proc instead, whether or not it is a child.
 */
#pragma once
// The real executable (or any program) as a child of the test: its own
// environment on top of ours, stdout and stderr into a file the test reads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          std::filesystem::path output)
      : output_(std::move(output)) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      // Splits at the first '=', so "A=b=c" gives name A and value "b=c"; an entry without '=' is
      // not passed on.
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) merged[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // The pointers refer into env_text, which must be complete by now: growing it later could move
    // the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing truncates the file, so text already in it stays and is counted by output() and
    // count().
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // Calling running() first means the kill goes only to a child not yet reaped; the wait
    // afterwards collects it so that no zombie stays behind.
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running() {
    // Once the status is stored, waitpid is not called again, since the pid may by then belong to
    // another process.
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) status_ = status;
    return !status_;
  }
  // The raw wait status once it has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // running() comes before the clock, so even a limit of zero checks the child once.
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Exit code of a normal exit, or -signal for a death by signal, or nullopt.
  std::optional<int> exit_code(std::chrono::milliseconds limit) {
    auto status = wait_exit(limit);
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    // For example, a child ended by SIGKILL gives -9, while exit(3) gives 3.
    if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
    return std::nullopt;
  }
  void signal(int number) { ::kill(pid_, number); }

  std::string output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t count(const std::string& text) const {
    const std::string all = output();
    std::size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text written during the final sleep.
    return count(text) > 0;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether a process of that id exists and is not a zombie.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ')', so the last one is sought;
  // in "12 (a) b) S 1" the state letter is two characters after it.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Whether a process of that id exists, zombie or not.
inline bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace test_support
