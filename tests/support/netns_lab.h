#pragma once
// The outage lab of tests/support/netns_lab.sh, for a test: a client
// namespace and a relay namespace joined through a link namespace whose
// packets the test can drop silently (cut), or the client's own interface
// taken down with its routes (unplug), and everything back (restore).
// Made on construction under a name of this process's, after sweeping away
// labs of runs that were killed; removed on destruction, with every process
// in it, also after a failed assertion. Code of this process runs in a
// namespace on threads of its own (run_in): threads and processes those
// start stay in that namespace.
//
// Needs root; ready() is false otherwise, and why_not() says why (a reason
// to skip). The script's path comes from LIVE_NETNS_LAB_SCRIPT.
//
// Thread: made, cut, restored and destroyed on the test's thread; run_in
// from any thread.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

class NetnsLab {
 public:
  static constexpr const char* CLIENT_ADDR = "198.18.1.2";
  static constexpr const char* RELAY_ADDR = "198.18.2.2";
  enum class Side { client, relay };

  // `word`: lower-case letters and digits, telling this lab from others of
  // the same process.
  explicit NetnsLab(const std::string& word) : name_("lrlab-" + std::to_string(::getpid()) + "-" + word) {
    if (::geteuid() != 0) {
      why_not_ = "the outage lab needs root (network namespaces)";
      return;
    }
    script({"sweep"});
    const auto [status, said] = script({"up", name_});
    if (status == 77) {
      why_not_ = said.empty() ? "no network namespaces here" : said;
      return;
    }
    if (status != 0) throw std::runtime_error("netns_lab.sh up " + name_ + " failed: " + said);
    made_ = true;
  }
  ~NetnsLab() {
    if (made_) script({"down", name_});
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ready() const { return made_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& name() const { return name_; }
  std::string namespace_of(Side side) const { return name_ + (side == Side::client ? "-a" : "-r"); }

  enum class Outage { silent_link, client_unplugged };
  // From now on every packet between the two sides is dropped silently
  // (silent_link), or the client has no interface and no route
  // (client_unplugged).
  void begin(Outage outage) {
    const char* command = outage == Outage::silent_link ? "cut" : "unplug";
    must(script({command, name_}), command);
  }
  void restore() { must(script({"restore", name_}), "restore"); }

  // Runs `work` on a new thread inside the side's namespace and hands back
  // what it returns (or throws).
  template <typename Work>
  auto run_in(Side side, Work&& work) const -> decltype(work()) {
    const std::string path = "/run/netns/" + namespace_of(side);
    return std::async(std::launch::async, [&path, &work] {
             const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
             const int entered = ::setns(fd, CLONE_NEWNET);
             const int error = errno;
             ::close(fd);
             if (entered != 0) throw std::runtime_error("cannot enter " + path + ": " + std::strerror(error));
             return work();
           })
        .get();
  }

 private:
  // The script's exit status and what it printed (stdout and stderr).
  static std::pair<int, std::string> script(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, out[1], STDERR_FILENO);
    std::vector<std::string> words{"/bin/bash", LIVE_NETNS_LAB_SCRIPT};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/bash", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) return {-1, "cannot run netns_lab.sh"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
  }

  void must(const std::pair<int, std::string>& result, const char* what) const {
    if (result.first != 0) throw std::runtime_error(std::string("netns_lab.sh ") + what + " " + name_ + ": " + result.second);
  }

  std::string name_;
  std::string why_not_;
  bool made_ = false;
};

}  // namespace test_support
