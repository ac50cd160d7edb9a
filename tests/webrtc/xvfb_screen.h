#pragma once
// A private X server for a test: Xvfb on a free display number, with helpers
// to paint the root window.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class XvfbScreen {
 public:
  XvfbScreen(int width, int height, const std::string& extra = "") {
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      int number = 300 + (::getpid() * 7 + attempt * 13) % 600;
      if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      display_ = ":" + std::to_string(number);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      // -noreset: the server would otherwise wipe the screen whenever its last client leaves.
      std::vector<std::string> args{"Xvfb", display_, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
      std::istringstream words(extra);
      for (std::string w; words >> w;) args.push_back(w);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&actions);
      if (pid <= 0) continue;
      for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
          XCloseDisplay(d);
          pid_ = pid;
          break;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost the race for this number
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ <= 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    if (pid_ <= 0) throw std::runtime_error("could not start Xvfb");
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
