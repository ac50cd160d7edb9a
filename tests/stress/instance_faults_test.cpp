// The real program under ordinary faults of a desktop: a running instance
// that is stopped (SIGSTOP) while a second start hands it an alert, a dozen
// starts at the same moment, and SIGTERM, SIGINT and SIGHUP while the alarm
// plays and speech runs. One instance always, every alert shown once,
// nothing left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/config_tree.h"
#include "tests/support/fake_relay.h"
#include "tests/support/program.h"
#include "tests/support/wait.h"

using live::Json;
using test_support::Program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test_support::wait_until;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string alert_json(const std::string& machine, const std::string& message) {
  return Json{{"machine", machine},       {"countdown", 30},  {"message", message},
              {"priority", "high"},       {"offline", false}, {"alert_key", "other"}}
      .dump();
}

// One anchor's world: its configuration, a private runtime directory, a
// player and an espeak-ng that record their process ids, and no relay (a
// closed port: the feed retries in the background, which is fine here).
class Anchor : public testing::Test {
 protected:
  void SetUp() override {
    // Short: the instance socket's whole path must fit a local address.
    static int serial = 0;
    dir = fs::temp_directory_path() / ("live-inst-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::ofstream(dir / "config.json")
        << Json{{"receiver_mode", "anchor"},
                {"cloud", {{"server", "http://127.0.0.1:" + std::to_string(test_support::closed_port())},
                           {"topic", "room"},
                           {"token", "t"}}}}
               .dump();
    // The player plays "for a long time"; speech lingers only when told to.
    write_script(dir / "bin" / "player", "echo $$ >> \"" + (dir / "player.pids").string() + "\"\nexec sleep 30\n");
    write_script(dir / "bin" / "espeak-ng",
                 "echo $$ >> \"" + (dir / "speech.pids").string() +
                     "\"\ncase \"$*\" in *linger*) exec sleep 30 ;; esac\nexit 0\n");
  }
  void TearDown() override {
    programs.clear();
    for (const char* file : {"player.pids", "speech.pids"}) {
      for (pid_t pid : pids(file)) ::kill(pid, SIGKILL);
    }
    // Kept when the test failed: the programs' logs say why.
    if (!HasFailure()) fs::remove_all(dir);
  }

  Program& start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LIVE_RECEIVER_EXE);
    const auto n = programs.size();
    programs.push_back(std::make_unique<Program>(
        arguments,
        std::map<std::string, std::string>{{"LIVE_RECEIVER_CONFIG", (dir / "config.json").string()},
                                           {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                           {"QT_QPA_PLATFORM", "offscreen"},
                                           {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                           {"BROWSER", "/bin/true"},
                                           // Made by the first GStreamer start of the process, not before.
                                           {"GST_REGISTRY", gst_registry().string()}},
        dir / ("start-" + std::to_string(n) + ".log")));
    return *programs.back();
  }
  Program& start_instance(std::vector<std::string> arguments = {}) {
    Program& instance = start(std::move(arguments));
    EXPECT_TRUE(instance.wait_for_output("started in anchor mode", 30s)) << instance.output();
    return instance;
  }
  // Hands one more alert to `instance` and waits until it is shown. The
  // instance takes command lines in order, so whatever it was handed before
  // has been shown, twice if it were to be, by then.
  void drain(Program& instance) {
    const std::string machine = "m-drain-" + std::to_string(++drains);
    Program& last = start({"--alert", alert_json(machine, "quick")});
    EXPECT_EQ(last.exit_code(20s), 0) << last.output();
    EXPECT_TRUE(wait_until([&] { return instance.count("alert for " + machine + " (") > 0; }, 20s)) << instance.output();
  }
  fs::path gst_registry() const { return dir / "gst-registry.bin"; }
  std::vector<pid_t> pids(const char* file) {
    std::vector<pid_t> out;
    std::ifstream in(dir / file);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::vector<std::string> runtime_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "run" / "live-receiver", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  fs::path dir;
  std::vector<std::unique_ptr<Program>> programs;
  int drains = 0;
};

TEST_F(Anchor, AStoppedInstanceStillGetsTheHandOverAndNoSecondOneStarts) {
  Program& instance = start_instance();
  instance.signal(SIGSTOP);
  Program& second = start({"--alert", alert_json("m-stopped", "quick")});
  // The running instance accepted the connection and cannot answer: the
  // second start waits rather than becoming an instance of its own. The
  // time is the scenario (a start that gave up or took over would have done
  // so by then); its own patience is 30 s.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(second.running()) << second.output();
  instance.signal(SIGCONT);
  EXPECT_EQ(second.exit_code(20s), 0) << second.output();
  EXPECT_EQ(second.count("handed the command line to the running instance"), 1u);
  EXPECT_EQ(second.count("started in"), 0u);
  ASSERT_TRUE(wait_until([&] { return instance.count("alert for m-stopped (") > 0; }, 10s)) << instance.output();
  drain(instance);
  EXPECT_EQ(instance.count("alert for m-stopped ("), 1u);
  instance.signal(SIGTERM);
  EXPECT_EQ(instance.exit_code(20s), 0);
}

// The WebRTC stack costs a few hundred milliseconds of CPU to start (its
// plugin registry, a DTLS certificate). A start that only hands an alert over
// must not pay for it, nor an anchor, which shares no screen; a detector
// warms it in the background so that its first viewer does not wait.
TEST_F(Anchor, OnlyTheDetectorStartsTheWebRTCStackAndNeverOnAHandOver) {
  Program& instance = start_instance();
  Program& second = start({"--alert", alert_json("m-light", "quick")});
  EXPECT_EQ(second.exit_code(20s), 0) << second.output();
  ASSERT_TRUE(wait_until([&] { return instance.count("alert for m-light (") > 0; }, 10s)) << instance.output();
  EXPECT_EQ(second.count("WebRTC stack ready"), 0u) << second.output();
  EXPECT_EQ(instance.count("WebRTC stack ready"), 0u);
  EXPECT_FALSE(fs::exists(gst_registry())) << "GStreamer was initialised";
  instance.signal(SIGTERM);
  EXPECT_EQ(instance.exit_code(20s), 0);

  std::ofstream(dir / "config.json") << Json{{"receiver_mode", "detector"}, {"machine_name", "检测机-warm"}}.dump();
  Program& detector = start({});
  ASSERT_TRUE(detector.wait_for_output("detector mode as", 30s)) << detector.output();
  EXPECT_TRUE(detector.wait_for_output("WebRTC stack ready", 30s)) << detector.output();
  EXPECT_TRUE(fs::exists(gst_registry()));
  detector.signal(SIGTERM);
  EXPECT_EQ(detector.exit_code(20s), 0) << detector.output();
}

TEST_F(Anchor, ADozenStartsAtOnceMakeOneInstanceAndEveryAlertIsShownOnce) {
  constexpr int STARTS = 12;
  std::vector<Program*> starts;
  for (int i = 0; i < STARTS; ++i) {
    starts.push_back(&start({"--alert", alert_json("m" + std::to_string(i), "quick")}));
  }
  // All but one hand over and end; one stays as the instance.
  ASSERT_TRUE(wait_until(
      [&] {
        int running = 0;
        for (auto* p : starts) running += p->running();
        return running == 1;
      },
      90s));
  Program* instance = nullptr;
  for (auto* p : starts) {
    if (p->running()) {
      instance = p;
    } else {
      EXPECT_EQ(p->exit_code(0ms), 0) << p->output();
      EXPECT_EQ(p->count("started in"), 0u) << p->output();
    }
  }
  ASSERT_NE(instance, nullptr);
  for (int i = 0; i < STARTS; ++i) {
    const std::string shown = "alert for m" + std::to_string(i) + " (";
    ASSERT_TRUE(wait_until([&] { return instance->count(shown) > 0; }, 20s)) << shown;
  }
  drain(*instance);
  for (int i = 0; i < STARTS; ++i) EXPECT_EQ(instance->count("alert for m" + std::to_string(i) + " ("), 1u) << i;
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->exit_code(20s), 0);
}

class QuitSignal : public Anchor, public testing::WithParamInterface<int> {};

// The process's children, from /proc (every thread's list).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

TEST_P(QuitSignal, EndsInOrderWithNoPlayerChildrenFilesRemovedAndTheConfigurationIntact) {
  Program& instance = start_instance({"--alert", alert_json("m-first", "quick")});
  Program& second = start({"--alert", alert_json("m-second", "linger")});
  EXPECT_EQ(second.exit_code(20s), 0);
  // The alarm plays and speech speaks inside the process (here without a
  // sound server, so silently): no player or espeak-ng program (those on
  // PATH record themselves) is ever started.
  ASSERT_TRUE(wait_until([&] { return instance.count("alert for m-second (") > 0; }, 20s)) << instance.output();
  EXPECT_TRUE(pids("player.pids").empty()) << "an alarm player program was started";
  EXPECT_TRUE(pids("speech.pids").empty()) << "a speech program was started";
  EXPECT_THAT(children_of(instance.pid()), testing::IsEmpty());
  const auto files = runtime_files();
  EXPECT_THAT(files, testing::Contains(testing::EndsWith(".sock")));
  for (const auto& name : files) {
    const auto perms = fs::status(dir / "run" / "live-receiver" / name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
  }
  const std::string configuration = read_file(dir / "config.json");

  instance.signal(GetParam());
  EXPECT_EQ(instance.exit_code(20s), 0) << instance.output();
  // Only the lock file stays: removing it while another start may hold it
  // open would let two starts lock two different files.
  EXPECT_THAT(runtime_files(), testing::ElementsAre(testing::EndsWith(".lock")));
  EXPECT_EQ(read_file(dir / "config.json"), configuration);
  EXPECT_NO_THROW(Json::parse(configuration));
  EXPECT_EQ(fs::status(dir / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
