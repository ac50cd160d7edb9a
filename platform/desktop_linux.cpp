// Desktop facilities on Linux/X11: xdg-open or $BROWSER, PATH search,
// posix_spawn with the output discarded.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/desktop.h"
#include "platform/process.h"

namespace live::platform {
namespace {

// Browsers that take "--new-window" before the address.
constexpr const char* NEW_WINDOW_BROWSERS[] = {"chromium", "chromium-browser", "google-chrome",
                                               "google-chrome-stable", "microsoft-edge", "firefox",
                                               "firefox-esr", "brave-browser"};

// How long xdg-open may take to report before we stop waiting and count the
// open as done (some handlers stay in the foreground with the browser).
constexpr auto XDG_OPEN_PATIENCE = std::chrono::seconds(10);

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_quiet(argv, true);
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class LinuxDesktop final : public Desktop {
 public:
  bool is_windows() const override { return false; }

  void shell_open(const std::string&) override {
    throw std::logic_error("shell open exists on Windows only");
  }

  bool open_in_browser(const std::string& url, bool new_window) override {
    auto browser = environment("BROWSER");
    if (browser && !browser->empty()) return open_with_browser_variable(*browser, url, new_window);
    // xdg-open cannot ask for a new window; it reports through its exit code.
    pid_t pid = spawn("xdg-open", {url});
    if (auto status = wait_for_exit(pid, XDG_OPEN_PATIENCE)) return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    reap_later(pid);
    return true;
  }

  std::optional<std::string> find_program(const std::string& name) const override {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
      return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> environment(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  bool exists(const std::string& path) const override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  std::string join_path(const std::vector<std::string>& parts) const override {
    std::filesystem::path p;
    for (const auto& part : parts) p /= part;
    return p.string();
  }

  void start_detached(const std::string& program, const std::vector<std::string>& args) override {
    reap_later(spawn(program, args));
  }

 private:
  // $BROWSER: a colon-separated list of commands; the first is used. "%s"
  // stands for the address, else it goes last.
  bool open_with_browser_variable(const std::string& variable, const std::string& url, bool new_window) {
    std::string first = variable.substr(0, variable.find(':'));
    auto words = split_words(first);
    if (words.empty()) return false;
    std::string program = words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    const std::string base = std::filesystem::path(program).filename().string();
    if (new_window) {
      for (const char* known : NEW_WINDOW_BROWSERS) {
        if (base == known) args.push_back("--new-window");
      }
    }
    bool placed = false;
    for (auto& a : args) {
      if (auto at = a.find("%s"); at != std::string::npos) {
        a.replace(at, 2, url);
        placed = true;
      }
    }
    if (!placed) args.push_back(url);
    start_detached(program, args);
    return true;
  }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() {
  static auto desktop = std::make_shared<LinuxDesktop>();
  return desktop;
}

}  // namespace live::platform
