// What a captured frame costs on this desktop, X11 or Wayland: the time from
// opening the capture to its first frame, then, for frames of a changing
// screen at 30 a second, the CPU of this process (grab and conversion to the
// I420 picture the encoder takes, at the detector's 1280 px) and of the
// desktop's processes that make the frames (the X server; or the compositor,
// the screen-cast portal and PipeWire), per frame. Prints one JSON line.
//
// Usage: capture_cost [--frames N] [--desktop-pids PID,PID,...]
// On Wayland every frame is caused by a one-pixel pointer nudge (frames come
// only for damage); an X11 grab copies the whole screen whatever changed.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop_session.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "webrtc/screen_video_track.h"

namespace {

using Clock = std::chrono::steady_clock;

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double ms(const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double process_kernel_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return ms(usage.ru_stime);
}

// utime + stime of `pid` in milliseconds, from /proc.
double pid_cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double desktop_cpu_ms(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += pid_cpu_ms(pid);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  std::vector<int> pids;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (arg == "--desktop-pids" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string pid; std::getline(list, pid, ',');)
        if (!pid.empty()) pids.push_back(std::stoi(pid));
    } else {
      std::cerr << "usage: capture_cost [--frames N] [--desktop-pids PID,...]\n";
      return 2;
    }
  }
  const auto session = live::platform::detect_desktop_session();
  std::shared_ptr<live::platform::InputInjector> injector;
  if (session.is_wayland()) {
    injector = live::platform::open_input_injector();
    live::platform::configure_screen_cast({"", [injector] { injector->nudge_pointer(); }});
  }

  const auto opening = Clock::now();
  auto capture = live::platform::open_screen_capture();
  live::webrtc::ScreenVideoTrack track(1280, 30, capture);
  track.capture_frame();
  const double first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
  const auto monitor = track._monitor;

  const auto interval = std::chrono::microseconds(1'000'000 / 30);
  int grabbed = 0;
  const double cpu0 = process_cpu_ms();
  const long faults0 = minor_faults();
  const double kernel0 = process_kernel_ms();
  const double desktop0 = desktop_cpu_ms(pids);
  const auto start = Clock::now();
  auto slot = start;
  for (int i = 0; i < frames; ++i) {
    if (injector) {
      injector->nudge_pointer();
      // The frame this nudge caused, or the next slot.
      const auto limit = slot + interval;
      while (!capture->changed_since_grab(monitor) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (capture->changed_since_grab(monitor)) {
        track.capture_frame();
        ++grabbed;
      }
    } else {
      track.capture_frame();
      ++grabbed;
    }
    slot += interval;
    std::this_thread::sleep_until(slot);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = process_cpu_ms() - cpu0;
  const long faults = minor_faults() - faults0;
  const double kernel = process_kernel_ms() - kernel0;
  const double desktop = desktop_cpu_ms(pids) - desktop0;
  capture->close();

  nlohmann::ordered_json row;
  row["backend"] = session.is_wayland() ? "wayland-portal" : "x11";
  row["session"] = session.text();
  row["monitor"] = std::to_string(monitor.width) + "x" + std::to_string(monitor.height);
  row["open_to_first_frame_ms"] = std::round(first_frame_ms * 10) / 10;
  row["frames_asked"] = frames;
  row["frames"] = grabbed;
  row["fps"] = std::round(grabbed / seconds * 10) / 10;
  row["process_cpu_ms_per_frame"] = grabbed ? std::round(cpu / grabbed * 100) / 100 : 0.0;
  row["of_which_kernel_ms"] = grabbed ? std::round(kernel / grabbed * 100) / 100 : 0.0;
  row["page_faults_per_frame"] = grabbed ? faults / grabbed : 0;
  row["desktop_cpu_ms_per_frame"] = grabbed && !pids.empty() ? std::round(desktop / grabbed * 100) / 100 : 0.0;
  std::cout << row.dump() << std::endl;
  return 0;
}
