// The alert feed and the detector's poll against relays that restart, hold a
// backlog over the reply bound, carry an alert that alone is over it (too
// large, or nested 50 000 levels deep), or answer every poll at once. Every
// alert the relay numbered arrives exactly once and in order, except one that
// is over a bound, which is skipped with a record; no poll loop spins. The
// last cases meet the real live-relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/alert_feed.h"
#include "receiver/detector_service.h"
#include "tests/security/security_support.h"
#include "tests/support/fake_relay.h"
#include "tests/tools/relay_process.h"
#include "tests/support/wait.h"

using live::Json;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

namespace {

using test_support::wait_until;

std::string deep_value(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One relay room, scripted: numbers what is published, answers polls above
// `after` oldest first, at most `limit` of them, and can restart (its numbers
// begin again at 1, under a new epoch). Alerts are kept as JSON text, so a
// hostile one (nested 50 000 levels) is never a value in this process.
class ScriptedRoom {
 public:
  ScriptedRoom() = default;
  explicit ScriptedRoom(test_support::FakeRelay& relay) {
    relay.reply_with("/alerts/poll", [this](const httplib::Request& req) { return poll(req); });
  }

  void publish(const std::string& alert_text) {
    std::lock_guard lock(mutex_);
    alerts_.emplace_back(++last_, alert_text);
  }
  void publish(const Json& alert) { publish(alert.dump()); }
  void restart(std::string epoch) {
    std::lock_guard lock(mutex_);
    epoch_ = std::move(epoch);
    alerts_.clear();
    last_ = 0;
  }
  int polls() const { return polls_; }
  bool send_epoch = true;

  ScriptedReply poll(const httplib::Request& req) {
    ++polls_;
    const Json body = Json::parse(req.body);
    const std::int64_t after = body.value("after", std::int64_t{-1});
    const int limit = body.value("limit", 100);
    std::lock_guard lock(mutex_);
    std::string items;
    int taken = 0;
    bool more = false;
    if (after >= 0) {
      for (const auto& [seq, text] : alerts_) {
        if (seq <= after) continue;
        if (taken == limit) {
          more = true;
          break;
        }
        if (taken++) items += ",";
        items += R"({"seq":)" + std::to_string(seq) + R"(,"alert":)" + text + "}";
      }
    }
    std::string reply = R"({"ok":true,"alerts":[)" + items + R"(],"last":)" + std::to_string(last_) +
                        R"(,"more":)" + (more ? "true" : "false");
    if (send_epoch) reply += R"(,"epoch":")" + epoch_ + "\"";
    reply += "}";
    // An empty poll is held a little, as a real relay holds it longer.
    return ScriptedReply{200, reply, "application/json", taken ? 0ms : 50ms};
  }

 private:
  std::mutex mutex_;
  std::string epoch_ = "epoch-1";
  std::vector<std::pair<std::int64_t, std::string>> alerts_;
  std::int64_t last_ = 0;
  std::atomic<int> polls_{0};
};

class FeedFaults : public testing::Test {
 protected:
  void SetUp() override {
    feed = std::make_unique<receiver::AlertFeed>(
        [this] { return live::anchor::CloudConfig{relay.base(), "room-1", "tok"}; },
        [this](const Json& alert) {
          std::lock_guard lock(mutex);
          machines.push_back(alert.value("machine", "?"));
        },
        nullptr);
  }
  void TearDown() override { feed->stop(); }

  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex);
    return machines;
  }
  // Starts the feed and waits until it has learnt where the room stands.
  void start() {
    feed->start();
    ASSERT_TRUE(wait_until([&] { return room.polls() >= 2; }, 10s));
  }

  test_support::FakeRelay relay;
  ScriptedRoom room{relay};
  std::unique_ptr<receiver::AlertFeed> feed;
  std::mutex mutex;
  std::vector<std::string> machines;
};

Json alert(const std::string& machine, std::size_t padding = 0) {
  return Json{{"machine", machine}, {"message", std::string(padding, 'x')}};
}

TEST_F(FeedFaults, ARelayRestartIsNoticedByItsEpochAndEveryNewAlertArrivesOnce) {
  room.publish(alert("old"));  // before our start: never replayed
  start();
  room.publish(alert("a1"));
  room.publish(alert("a2"));
  room.publish(alert("a3"));
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 3; }, 10s));
  // The relay restarts and numbers from 1 again: 4 new alerts, the first of
  // them below our last number.
  room.restart("epoch-2");
  for (const char* machine : {"b1", "b2", "b3", "b4"}) room.publish(alert(machine));
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 7; }, 10s)) << testing::PrintToString(delivered());
  const int polls = room.polls();
  ASSERT_TRUE(wait_until([&] { return room.polls() >= polls + 2; }, 10s));
  EXPECT_THAT(delivered(), testing::ElementsAre("a1", "a2", "a3", "b1", "b2", "b3", "b4"));
}

TEST_F(FeedFaults, ARelayWithoutEpochIsCaughtByItsCounterGoingBack) {
  room.send_epoch = false;
  start();
  for (const char* machine : {"a1", "a2", "a3"}) room.publish(alert(machine));
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 3; }, 10s));
  room.restart("");
  const int polls = room.polls();
  ASSERT_TRUE(wait_until([&] { return room.polls() >= polls + 2; }, 10s));  // it has seen the counter at 0
  for (const char* machine : {"b1", "b2"}) room.publish(alert(machine));
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 5; }, 10s)) << testing::PrintToString(delivered());
  EXPECT_THAT(delivered(), testing::ElementsAre("a1", "a2", "a3", "b1", "b2"));
}

TEST_F(FeedFaults, ABacklogOverTheReplyBoundArrivesPageByPage) {
  start();
  feed->stop();  // the anchor is asleep while the backlog grows
  // 20 alerts of 60 KB: 1.2 MB, over the 1 MiB bound in one reply.
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back("m" + std::to_string(i));
    room.publish(alert(expected.back(), 60 * 1024));
  }
  feed->start();
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 20; }, 20s)) << delivered().size();
  room.publish(alert("later"));
  expected.push_back("later");
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 21; }, 10s));
  EXPECT_EQ(delivered(), expected);
}

struct OverBoundCase {
  const char* name;
  std::string alert_text;
};

class OverBoundAlert : public FeedFaults, public testing::WithParamInterface<OverBoundCase> {};

TEST_P(OverBoundAlert, IsSkippedWithARecordAndDoesNotBlockTheFeed) {
  security_support::ChannelCapture capture;
  start();
  room.publish(alert("before"));
  room.publish(GetParam().alert_text);
  room.publish(alert("after"));
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 2; }, 20s)) << testing::PrintToString(delivered());
  room.publish(alert("later"));
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 3; }, 10s));
  EXPECT_THAT(delivered(), testing::ElementsAre("before", "after", "later"));
  bool recorded = false;
  for (const auto& r : capture.records()) recorded = recorded || r.text.find("alert 2 skipped") != std::string::npos;
  EXPECT_TRUE(recorded) << "no record of the skipped alert";
}

INSTANTIATE_TEST_SUITE_P(
    Feed, OverBoundAlert,
    testing::Values(OverBoundCase{"two_megabytes", alert("huge", 2 * 1024 * 1024).dump()},
                    // 100 KB of brackets: under the size bound, and a stack
                    // overflow the moment the value is copied.
                    OverBoundCase{"nested_50000_levels", R"({"machine":"deep","x":)" + deep_value(50000) + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeedFaults, AProxyThatManglesEveryReplyDoesNotWalkPastAlertsStillToCome) {
  start();
  // From now on every reply is over the bound, the probe for the newest
  // number too: nothing may be skipped, since nothing is known to be there.
  // The proxy heals right after a probe, so no poll and probe of one cycle
  // see two different relays.
  // The proxy's state is shared with its handler, not left on this stack:
  // the feed keeps polling until TearDown, after this body's locals are gone.
  struct Proxy {
    ScriptedRoom healed;
    std::mutex mutex;
    bool heal = false, healthy = false;
  };
  auto proxy = std::make_shared<Proxy>();
  proxy->healed.publish(alert("x"));  // the same room again, its numbers where they were
  relay.reply_with("/alerts/poll", [proxy](const httplib::Request& req) {
    std::lock_guard lock(proxy->mutex);
    if (proxy->healthy) return proxy->healed.poll(req);
    const bool probe = Json::parse(req.body).value("after", std::int64_t{0}) == std::numeric_limits<std::int64_t>::max();
    proxy->healthy = proxy->heal && probe;
    return ScriptedReply{200, std::string(2 * 1024 * 1024, ' ')};
  });
  ASSERT_TRUE(wait_until([&] { return relay.count("/alerts/poll") >= 12; }, 20s));  // halved to 1, probed, retried
  {
    std::lock_guard lock(proxy->mutex);
    proxy->heal = true;
  }
  // The feed asks for numbers above where it stood: its first alert is 1.
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 1; }, 60s));
  EXPECT_THAT(delivered(), testing::ElementsAre("x"));
}

// A relay that answers every poll at once with nothing: the loops pause
// between such polls instead of spinning (thousands a second before).
TEST(PollPacing, AnInstantRelayGetsAtMostAboutOnePollASecond) {
  test_support::FakeRelay relay;
  relay.reply("/alerts/poll", {200, R"({"ok":true,"alerts":[],"last":0,"epoch":"e"})"});
  relay.reply("/detector/poll", {200, R"({"ok":true,"events":[]})"});
  receiver::AlertFeed feed([&] { return live::anchor::CloudConfig{relay.base(), "room-1", "tok"}; }, nullptr,
                           nullptr);
  receiver::DetectorService detector({[&] { return live::anchor::CloudConfig{relay.base(), "room-1", "tok"}; },
                                      [] { return std::string("pc-1"); }, [] { return Json(); }},
                                     nullptr, nullptr);
  feed.start();
  detector.start();
  std::this_thread::sleep_for(3s);  // the time under test: how many polls fit in it
  feed.stop();
  detector.stop();
  const auto anchor_polls = relay.count("/alerts/poll");
  const auto detector_polls = relay.count("/detector/poll");
  EXPECT_GE(anchor_polls, 2u);
  EXPECT_LE(anchor_polls, 5u);
  EXPECT_GE(detector_polls, 2u);
  EXPECT_LE(detector_polls, 5u);
}

// A relay whose port is closed (restarting, or stopped) answers every
// connect with a reset: that is an answer, and the tries back off as for any
// refusal, however quickly they fail; only tries that nothing answered are
// repeated about once a second (see network_outage_test.cpp).
TEST(PollPacing, AClosedPortIsTriedWithBackOff) {
  int port = 0;
  {
    // A port the kernel gave us and that nothing listens on any more.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    ::close(fd);
  }
  std::mutex mutex;
  std::vector<std::string> states;
  receiver::AlertFeed feed([&] { return live::anchor::CloudConfig{"http://127.0.0.1:" + std::to_string(port), "room-1", "tok"}; },
                           nullptr, [&](const std::string& text) {
                             std::lock_guard lock(mutex);
                             states.push_back(text);
                           });
  feed.start();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return states.size() >= 3;
  }, 15s));
  feed.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(states[0], "中继服务器连接失败：无法连接中继服务器，1 秒后重试");
  EXPECT_EQ(states[1], "中继服务器连接失败：无法连接中继服务器，2 秒后重试");
  EXPECT_THAT(states[2], testing::StartsWith("中继服务器连接失败：无法连接中继服务器，"));
  EXPECT_THAT(states[2], testing::AnyOf(testing::HasSubstr("，3 秒后重试"), testing::HasSubstr("，4 秒后重试"),
                                        testing::HasSubstr("，5 秒后重试")));
}

}  // namespace

// The same faults with the real live-relay: it restarts on its port (its
// numbers begin at 1 again) with alerts published on both sides of the
// restart, and later an anchor that was asleep meets a backlog over the
// reply bound.
namespace {

class RealRelayFeed : public testing::Test {
 protected:
  void SetUp() override {
    dir = security_support::scratch("real-relay-feed");
    relay = std::make_unique<relay_test::RelayProcess>(room_args("--listen=127.0.0.1:0"), dir);
    ASSERT_TRUE(relay->started()) << relay->stderr_text();
    port = relay->port();
    feed = std::make_unique<receiver::AlertFeed>(
        [this] {
          return live::anchor::CloudConfig{"http://127.0.0.1:" + std::to_string(port), relay_test::ROOM,
                                           relay_test::TOKEN};
        },
        [this](const Json& alert) {
          std::lock_guard lock(mutex);
          machines.push_back(alert.value("machine", "?"));
        },
        [this](const std::string& state) {
          if (state == "已连接中继服务器") ++answered_polls;
        });
  }
  void TearDown() override { feed->stop(); }

  // Starts the feed and waits until its first poll was answered: from then
  // on it knows where the room stands, and only later alerts are new.
  void start_feed() {
    feed->start();
    ASSERT_TRUE(wait_until([&] { return answered_polls > 0; }, 15s));
  }

  static std::vector<std::string> room_args(std::string listen) {
    return {std::move(listen), std::string("--room=") + relay_test::ROOM + ":" + relay_test::TOKEN};
  }
  void restart() {
    ASSERT_EQ(relay->terminate(), 0);
    relay = std::make_unique<relay_test::RelayProcess>(room_args("--listen=127.0.0.1:" + std::to_string(port)), dir);
    ASSERT_TRUE(relay->started()) << relay->stderr_text();
  }
  void publish(const std::string& machine, std::size_t padding = 0) {
    const auto reply = relay->post("/alerts/publish", relay_test::room_body({{"alert", alert(machine, padding)}}));
    ASSERT_EQ(reply.status, 200) << reply;
  }
  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex);
    return machines;
  }

  std::filesystem::path dir;
  std::unique_ptr<relay_test::RelayProcess> relay;
  int port = 0;
  std::unique_ptr<receiver::AlertFeed> feed;
  std::mutex mutex;
  std::vector<std::string> machines;
  std::atomic<int> answered_polls{0};
};

TEST_F(RealRelayFeed, AlertsOnBothSidesOfARestartArriveOnceEach) {
  publish("old");  // before the anchor started: not replayed
  start_feed();
  for (const char* machine : {"a1", "a2", "a3", "a4"}) publish(machine);
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 4; }, 15s)) << testing::PrintToString(delivered());
  restart();
  for (const char* machine : {"b1", "b2", "b3", "b4"}) publish(machine);
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 8; }, 40s)) << testing::PrintToString(delivered());
  publish("b5");
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 9; }, 40s)) << testing::PrintToString(delivered());
  EXPECT_THAT(delivered(), testing::ElementsAre("a1", "a2", "a3", "a4", "b1", "b2", "b3", "b4", "b5"));
}

TEST_F(RealRelayFeed, ABacklogOverTheReplyBoundArrivesWhole) {
  start_feed();
  feed->stop();  // asleep while 20 alerts of 60 KB (1.2 MB) pile up
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back("m" + std::to_string(i));
    publish(expected.back(), 60 * 1024);
  }
  feed->start();
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 20; }, 30s)) << delivered().size();
  publish("later");
  expected.push_back("later");
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 21; }, 30s));
  EXPECT_EQ(delivered(), expected);
}

}  // namespace
