#pragma once
// A private X server for a test: Xvfb on a display number of its own
// choosing, with helpers to paint the root window. It is $DISPLAY while it
// lives.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

class XvfbScreen {
 public:
  // The server picks a free display number itself and writes it to a pipe
  // once it accepts clients (-displayfd): no number is guessed, no other
  // test's server can be met, and there is nothing to poll for.
  XvfbScreen(int width, int height, const std::string& extra = "") {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("could not start Xvfb: no pipe");
    // The child's end, under a number of its own (dup2 clears close-on-exec).
    const int child_fd = ready[1] == 9 ? 10 : 9;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset: the server would otherwise wipe the screen whenever its last client leaves.
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0", screen,
                                  "-nolisten", "tcp", "-noreset"};
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], child_fd);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    std::string number;
    // Until the line is in, or the server has gone (end of file); the limit
    // only notices a server that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd in{ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
      throw std::runtime_error("could not start Xvfb");
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    previous_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XvfbScreen() {
    if (previous_.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", previous_.c_str(), 1);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Fills the root window: the left half `left`, the right half `right` (0xRRGGBB).
  void paint(unsigned long left, unsigned long right) const {
    Display* d = XOpenDisplay(display_.c_str());
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
    XSetForeground(d, gc, left);
    XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(w / 2), static_cast<unsigned>(h));
    XSetForeground(d, gc, right);
    XFillRectangle(d, root, gc, w / 2, 0, static_cast<unsigned>(w - w / 2), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
  }

  // Fills one rectangle of the root window with `color` (0xRRGGBB).
  void fill(int x, int y, int width, int height, unsigned long color) const {
    Display* d = XOpenDisplay(display_.c_str());
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, color);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
  }

  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::string previous_;
  pid_t pid_ = -1;
};

}  // namespace test_support
