// A relay that misbehaves in every way we could think of, on loopback: the
// remote attempt must end with our own description on the bubble and in the
// log, keep no record, open no page, leave no thread behind and never buffer
// an oversized reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "anchor/anchor_features.h"
#include "anchor/background_tasks.h"
#include "anchor/relay_client.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/stress/process_stats.h"
#include "tests/stress/raw_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/wait.h"

using anchor_test::FakeDesktop;
using anchor_test::QueueingHost;
using anchor_test::ScopedLogCapture;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using live::anchor::ThreadedTasks;
using stress_support::RawServer;
using test_support::FakeRelay;
using test_support::ScriptedReply;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// Short enough to keep the matrix quick, long enough for loopback.
constexpr double START_TIMEOUT_S = 1.5;
constexpr double STOP_TIMEOUT_S = 1.5;
// Only to notice a hang: a request that outlives its time-out by this much is stuck.
constexpr auto HANG_BOUND = 10s;
constexpr std::size_t TEN_MB = 10u * 1024 * 1024;

// The relay under test, whatever it is made of.
struct Fault {
  virtual ~Fault() = default;
  virtual std::string base() const = 0;
  // How many requests (or connections) reached it.
  virtual int reached() const = 0;
};

struct ScriptedFault : Fault {
  explicit ScriptedFault(ScriptedReply reply) {
    relay.reply("/rd/start", reply);
    relay.reply("/rd/stop", reply);
  }
  std::string base() const override { return relay.base(); }
  int reached() const override { return static_cast<int>(relay.requests().size()); }
  FakeRelay relay;
};

struct RawFault : Fault {
  explicit RawFault(RawServer::Behaviour behaviour) : server(std::move(behaviour)) {}
  std::string base() const override { return server.base(); }
  int reached() const override { return server.connections(); }
  RawServer server;
};

struct RefusedFault : Fault {
  std::string base() const override { return "http://127.0.0.1:" + std::to_string(port); }
  int reached() const override { return 0; }
  int port = test_support::closed_port();
};

// Reads the request, then neither answers nor closes until the client leaves.
void hang(int& fd, const std::atomic<bool>& stopping) {
  RawServer::read_request(fd);
  while (RawServer::peer_still_there(fd, 1s, stopping)) {
  }
}

// Promises 1000 bytes, sends 10, then resets the connection.
void reset_mid_body(int& fd, const std::atomic<bool>& stopping) {
  RawServer::read_request(fd);
  RawServer::send_all(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                      "{\"ok\":true",
                      stopping);
  // Part of the fault's script, not a wait for an event: the client gets
  // the ten bytes in hand before the reset comes.
  std::this_thread::sleep_for(100ms);
  RawServer::reset(fd);
}

// Promises 1000 bytes, sends 10, then ends the connection in good order.
void close_mid_body(int& fd, const std::atomic<bool>& stopping) {
  RawServer::read_request(fd);
  RawServer::send_all(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                      "{\"ok\":true",
                      stopping);
}

// Takes the request and closes without a byte of reply.
void close_at_once(int& fd, const std::atomic<bool>&) { RawServer::read_request(fd); }

// A valid grant, one byte every 100 ms: each byte arrives well within any idle
// time-out, the whole never within the request's.
void drip(int& fd, const std::atomic<bool>& stopping) {
  RawServer::read_request(fd);
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
      "{\"ok\":true,\"sid\":\"drip\",\"view\":\"v\"}\n";
  for (char c : reply) {
    if (!RawServer::send_all(fd, &c, 1, stopping)) return;
    if (!RawServer::peer_still_there(fd, 100ms, stopping)) return;
  }
}

// Ten megabytes of JSON-looking text, announced up front, streamed from a
// small buffer so that only the client could hold all of it.
void ten_megabytes(int& fd, const std::atomic<bool>& stopping) {
  RawServer::read_request(fd);
  if (!RawServer::send_all(fd,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(TEN_MB) + "\r\n\r\n",
                           stopping)) {
    return;
  }
  std::string chunk(64 * 1024, ' ');
  chunk.front() = '[';
  for (std::size_t sent = 0; sent < TEN_MB; sent += chunk.size()) {
    if (!RawServer::send_all(fd, chunk, stopping)) return;
    chunk.front() = ' ';
  }
}

struct FaultRow {
  const char* name;
  std::function<std::unique_ptr<Fault>()> make;
  const char* description;  // what the user reads after "远程连接失败："
};

std::unique_ptr<Fault> scripted(ScriptedReply reply) { return std::make_unique<ScriptedFault>(std::move(reply)); }
std::unique_ptr<Fault> raw(RawServer::Behaviour behaviour) { return std::make_unique<RawFault>(std::move(behaviour)); }

const FaultRow ROWS[] = {
    {"refused", [] { return std::unique_ptr<Fault>(std::make_unique<RefusedFault>()); }, "无法连接中继服务器"},
    {"accept_and_hang", [] { return raw(hang); }, "连接中继服务器超时"},
    {"reset_mid_body", [] { return raw(reset_mid_body); }, "与中继服务器的连接中断"},
    {"close_mid_body", [] { return raw(close_mid_body); }, "中继服务器的回复不完整"},
    {"close_without_reply", [] { return raw(close_at_once); }, "中继服务器没有回复"},
    {"http_503", [] { return scripted({503, "<html><body>Service Unavailable</body></html>", "text/html"}); },
     "中继服务器返回 HTTP 503"},
    {"http_500_json", [] { return scripted({500, R"({"ok":true,"sid":"s"})"}); }, "中继服务器返回 HTTP 500"},
    {"html", [] { return scripted({200, "<!doctype html><html><body>502 Bad Gateway</body></html>", "text/html"}); },
     "中继服务器的回复不是 JSON"},
    // Every byte invalid: nothing is left, which reads as {} and grants nothing.
    {"invalid_utf8_only", [] { return scripted({200, "\xff\xfe\x80\xc0\xaf\xed\xa0\x80"}); }, "创建远程会话失败"},
    // Invalid bytes where a value belongs: what is left is not JSON.
    {"invalid_utf8_in_json", [] { return scripted({200, "{\"ok\":true,\"sid\":\xff\xfe}"}); },
     "中继服务器的回复不是 JSON"},
    {"empty_body", [] { return scripted({200, ""}); }, "创建远程会话失败"},
    {"json_array", [] { return scripted({200, R"([{"ok":true,"sid":"s"}])"}); }, "中继服务器的回复不是 JSON 对象"},
    {"ten_megabytes", [] { return raw(ten_megabytes); }, "中继服务器的回复过大"},
    {"slow_drip", [] { return raw(drip); }, "连接中继服务器超时"},
};

class RelayFaults : public testing::TestWithParam<FaultRow> {
 protected:
  // The first request of the process starts what stays (curl's and Qt's
  // one-time state); pay for it before any thread count is taken.
  static void SetUpTestSuite() {
    FakeRelay relay;
    try {
      live::anchor::relay_post(relay.base() + "/rd/start", "{}", 2);
    } catch (...) {
    }
  }

  // Each test runs in a process of its own (ctest), and the first attempt
  // of a process sets up what then stays: the worker threads' heaps, the
  // bubble's and the log's one-time state. One attempt against a refusing
  // relay goes first, before any thread count or memory figure is taken.
  void warm_up() {
    ScriptedFault refusing(ScriptedReply{503, "{}"});
    make_features(refusing.base());
    on_worker([this] { features->auto_open_remote("warm-up"); });
    host->run_ui_calls();
    features.reset();
    host.reset();
  }

  void make_features(const std::string& server, double start_timeout = START_TIMEOUT_S) {
    Json cfg = {{"receiver_mode", "anchor"}, {"cloud", {{"server", server}, {"topic", "room-7"}, {"token", "tok-secret"}}}};
    host = std::make_unique<QueueingHost>(cfg, dir.string() + "/app");
    AnchorEnvironment env;
    env.clock = [this] { return now; };
    env.tasks = tasks = std::make_shared<ThreadedTasks>();
    env.desktop = desktop = std::make_shared<FakeDesktop>();
    env.timeouts = {start_timeout, STOP_TIMEOUT_S, 300};
    env.viewer_host = "https://viewer.test";
    features = std::make_unique<AnchorFeatures>(*host, env);
    features->bubble_status = &status_line;
  }

  // Runs `work` on one of the extension's worker threads, as an alert would,
  // and waits for it, at most HANG_BOUND.
  std::chrono::milliseconds on_worker(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const auto started = std::chrono::steady_clock::now();
    tasks->run_now([work = std::move(work), done] {
      work();
      done->set_value();
    });
    EXPECT_EQ(finished.wait_for(HANG_BOUND), std::future_status::ready) << "the attempt hangs";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  std::vector<std::string> statuses() { return anchor_test::shown_statuses(*host, status_line); }

  std::size_t active_count() {
    std::lock_guard lock(features->_lock);
    return features->_active_remote.size();
  }

  // Inside the scratch directory the test program removes at its end.
  std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("live-test-" + std::to_string(::getpid())) / "faults";
    std::filesystem::create_directories(d / "app");
    return d;
  }();
  double now = 2'000'000.0;
  std::shared_ptr<ThreadedTasks> tasks;
  std::shared_ptr<FakeDesktop> desktop;
  std::unique_ptr<QueueingHost> host;
  std::unique_ptr<AnchorFeatures> features;
  QLabel status_line;
};

TEST_P(RelayFaults, AttemptFailsWithOurDescriptionAndLeavesNothingBehind) {
  const FaultRow& row = GetParam();
  warm_up();
  const int threads_before = stress_support::thread_count();
  // Where the kernel does not let us reset the peak, the old peak is the base.
  const bool peak_reset = stress_support::reset_peak_rss();
  const long memory_before = peak_reset ? stress_support::rss_kib() : stress_support::peak_rss_kib();
  {
    auto fault = row.make();
    make_features(fault->base());
    ScopedLogCapture log;

    const auto took = on_worker([this] { features->auto_open_remote("m1"); });
    std::printf("[%s] start attempt ended after %lld ms\n", row.name, static_cast<long long>(took.count()));
    if (std::string(row.name) != "refused") {
      EXPECT_GE(fault->reached(), 1) << "the fault was never exercised";
    }

    const std::string text = std::string("远程连接失败：") + row.description;
    EXPECT_THAT(statuses(), ElementsAre("正在连接 m1...", text));
    EXPECT_EQ(active_count(), 0u);
    EXPECT_TRUE(desktop->calls.empty()) << "a page was launched";
    {
      std::lock_guard lock(features->_lock);
      ASSERT_EQ(features->_last_remote.count("m1"), 1u);
      EXPECT_EQ(features->_last_remote.at("m1"), now);  // the stamp stays on failure
    }
    bool logged = false;
    for (const auto& r : log.records()) {
      if (r.text.rfind("创建主播远程会话失败: ", 0) != 0) continue;
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.text.rfind(std::string("创建主播远程会话失败: ") + row.description + "\n", 0), 0u) << r.text;
      logged = true;
    }
    EXPECT_TRUE(logged);

    if (std::string(row.name) == "ten_megabytes") {
      // The reply bound is 1 MiB: the client gives up there instead of holding ten.
      const long peak_growth = stress_support::peak_rss_kib() - memory_before;
      std::printf("[%s] resident peak grew by %ld KiB during the attempt (%s)\n", row.name, peak_growth,
                  peak_reset ? "peak reset before" : "measured against the earlier peak");
      if (stress_support::memory_bounds_hold) {
        EXPECT_LT(peak_growth, 6 * 1024) << "the reply was buffered";
      }
    }

    // stop_remote against the same relay: a session granted by a good relay
    // ends locally even though the faulty one never confirms it.
    FakeRelay good;
    good.reply("/rd/start", {200, R"({"ok":true,"sid":"s-9","view_token":"v-9"})"});
    host->cfg.set({"cloud", "server"}, good.base());
    on_worker([this] { features->auto_open_remote("m2"); });
    ASSERT_EQ(active_count(), 1u);
    statuses();
    host->cfg.set({"cloud", "server"}, fault->base());
    const int reached_before_stop = fault->reached();
    on_worker([this] { features->stop_remote("m2"); });
    if (std::string(row.name) != "refused") {
      EXPECT_GT(fault->reached(), reached_before_stop);
    }
    EXPECT_EQ(good.count("/rd/stop"), 0u);
    EXPECT_THAT(statuses(), ElementsAre("m2 远程会话已结束"));
    EXPECT_EQ(active_count(), 0u);

    features.reset();  // joins the extension's workers
    host.reset();
  }
  // The relay's own threads are gone too by now; whatever else is left is ours.
  const int threads_after = stress_support::wait_for_threads_at_most(threads_before);
  EXPECT_LE(threads_after, threads_before) << "threads left running";
}

INSTANTIATE_TEST_SUITE_P(Matrix, RelayFaults, testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// The extension going away cuts a hanging request short: no page opens
// afterwards and no worker outlives it.
TEST_F(RelayFaults, DestructionCutsAHangingRequestShort) {
  warm_up();
  const int threads_before = stress_support::thread_count();
  {
    RawFault fault(hang);
    // Long enough that only the abort can end the request within the bound below.
    make_features(fault.base(), 30);
    ScopedLogCapture log;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks->run_now([this, done] {
      features->auto_open_remote("m1");
      *done = true;
    });
    ASSERT_TRUE(test_support::wait_until([&] { return fault.server.connections() > 0; }, 5s));
    ASSERT_EQ(fault.server.connections(), 1);
    const auto closing = std::chrono::steady_clock::now();
    features.reset();
    const auto took = std::chrono::steady_clock::now() - closing;
    EXPECT_TRUE(*done);
    std::printf("destruction with a hanging request took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(desktop->calls.empty());
    // Cut short, not timed out: the attempt ended on the cancellation (its
    // 30 s time-out would have said so in other words).
    bool cancelled = false;
    for (const auto& r : log.records()) cancelled |= r.text.rfind("创建主播远程会话失败: 请求已取消\n", 0) == 0;
    EXPECT_TRUE(cancelled) << "the request was not cut short";
    host->run_ui_calls();  // the queued status texts find the extension gone
    host.reset();
  }
  EXPECT_LE(stress_support::wait_for_threads_at_most(threads_before), threads_before);
}

}  // namespace
