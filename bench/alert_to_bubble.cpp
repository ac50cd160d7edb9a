// How long an alert takes from the relay to the streamer's screen: an alert
// is published on a real relay (loopback), a real anchor instance long-polls
// it, and the time until the X server maps the bubble window ("报警提醒") is
// taken from the server's own MapNotify, read by a client of our own.
//
//   alert_to_bubble <live-relay> <live-receiver> [alerts]
//
// Needs DISPLAY (bench/run_time_bench.sh starts an Xvfb). Prints one JSON
// line: the anchor's figures and, as the reference measured in the same run,
// the relay alone: publish → a raw long poll's reply.
//
// Thread: main only.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program.h"

// After httplib and the rest: Xlib's macros (Status, None, Bool) clash.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* TOPIC = "bench-room";
constexpr const char* TOKEN = "bench-token";
constexpr const char* BUBBLE_TITLE = "报警提醒";

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Json summary(std::vector<double> v) {
  if (v.empty()) return nullptr;
  std::sort(v.begin(), v.end());
  return {{"median_ms", std::round(v[v.size() / 2] * 10) / 10},
          {"min_ms", std::round(v.front() * 10) / 10},
          {"max_ms", std::round(v.back() * 10) / 10},
          {"n", v.size()}};
}

std::string window_name(Display* display, Window w) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, w, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return name;
}

// Waits for the X server to map a top-level window titled BUBBLE_TITLE; gives
// the moment the event was read.
std::optional<Clock::time_point> wait_for_bubble(Display* display, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const int fd = ConnectionNumber(display);
  while (Clock::now() < deadline) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      const auto seen = Clock::now();
      if (window_name(display, event.xmap.window) == BUBBLE_TITLE) return seen;
    }
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    timeval tv{0, 2000};
    ::select(fd + 1, &in, nullptr, nullptr, &tv);
  }
  return std::nullopt;
}

Json alert(int i) {
  return {{"machine", "bench-" + std::to_string(i)},
          {"countdown", 30},
          {"message", "请在 30 秒内完成人脸验证"},
          {"priority", "high"},
          {"offline", false},
          {"alert_key", "notice"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: alert_to_bubble <live-relay> <live-receiver> [alerts]\n");
    return 2;
  }
  const int alerts = argc > 3 ? std::max(3, std::atoi(argv[3])) : 20;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "alert_to_bubble: no DISPLAY\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XFlush(display);

  char pattern[] = "/tmp/live-bubble-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const int port = free_port();
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  test_support::Program relay({argv[1], "--store", ":memory:", "--listen", "127.0.0.1:" + std::to_string(port), "--room",
                               std::string(TOPIC) + ":" + TOKEN},
                              {}, dir / "relay.log");
  if (!relay.wait_for_output("listening on", 10s)) {
    std::fprintf(stderr, "alert_to_bubble: the relay did not start\n%s", relay.output().c_str());
    return 1;
  }
  httplib::Client client(server);
  client.set_read_timeout(30, 0);
  auto publish = [&](const Json& a) {
    return client.Post("/alerts/publish", Json{{"topic", TOPIC}, {"token", TOKEN}, {"alert", a}}.dump(),
                       "application/json");
  };

  // The reference: the relay's own part, a long poll woken by a publish.
  std::vector<double> relay_only;
  {
    httplib::Client poller(server);
    poller.set_read_timeout(30, 0);
    long long after = -1;
    auto first = poller.Post("/alerts/poll", Json{{"topic", TOPIC}, {"token", TOKEN}, {"after", -1}, {"wait", 0}}.dump(),
                             "application/json");
    if (first) after = Json::parse(first->body).value("last", 0LL);
    for (int i = 0; i < alerts; ++i) {
      Clock::time_point woke;
      std::thread wait([&] {
        poller.Post("/alerts/poll", Json{{"topic", TOPIC}, {"token", TOKEN}, {"after", after}, {"wait", 10}}.dump(),
                    "application/json");
        woke = Clock::now();
      });
      std::this_thread::sleep_for(100ms);  // the poll is held by now
      const auto sent = Clock::now();
      publish(alert(1000 + i));
      wait.join();
      relay_only.push_back(ms(woke - sent));
      ++after;
    }
  }

  std::map<std::string, std::string> env{
      {"LIVE_RECEIVER_CONFIG", (dir / "config.json").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"BROWSER", "/bin/true"},
      {"QT_QPA_PLATFORM", "xcb"},
  };
  std::FILE* config = std::fopen((dir / "config.json").c_str(), "w");
  const Json settings = {{"receiver_mode", "anchor"},
                         {"cloud", {{"server", server}, {"topic", TOPIC}, {"token", TOKEN}}},
                         // Only the bubble: no remote session is asked for.
                         {"alert_type_settings", {{"notice", {{"remote_policy", "notice"}, {"speak", false}}}}}};
  const std::string text = settings.dump();
  std::fwrite(text.data(), 1, text.size(), config);
  std::fclose(config);
  test_support::Program anchor({argv[2]}, env, dir / "anchor.log");
  if (!anchor.wait_for_output("已连接中继服务器", 20s) && !anchor.wait_for_output("started in anchor mode", 1s)) {
    std::fprintf(stderr, "alert_to_bubble: the anchor did not start\n%s", anchor.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // its first poll is held by the relay

  std::vector<double> first_bubble, later_bubbles;
  for (int i = 0; i < alerts; ++i) {
    while (XPending(display)) {
      XEvent stale;
      XNextEvent(display, &stale);
    }
    const auto sent = Clock::now();
    publish(alert(i));
    const auto mapped = wait_for_bubble(display, 10s);
    if (!mapped) {
      std::fprintf(stderr, "alert_to_bubble: no bubble for alert %d\n", i);
      continue;
    }
    (i == 0 ? first_bubble : later_bubbles).push_back(ms(*mapped - sent));
    std::this_thread::sleep_for(300ms);
  }
  anchor.signal(SIGTERM);
  anchor.wait_exit(10s);
  relay.signal(SIGTERM);
  relay.wait_exit(10s);
  XCloseDisplay(display);
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("%s\n", Json{{"row", "alert published on the relay → bubble window mapped"},
                           {"first_alert_ms", first_bubble.empty() ? Json(nullptr) : Json(first_bubble[0])},
                           {"later_alerts", summary(later_bubbles)},
                           {"reference_relay_alone", summary(relay_only)},
                           {"target_median_ms", 30}}
                          .dump()
                          .c_str());
  return later_bubbles.empty() ? 1 : 0;
}
