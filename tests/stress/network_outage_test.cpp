// Network outages between the anchor's alert feed, the detector's poll and
// the real live-relay: the feed and the detector run in the client
// namespace of a lab (tests/support/netns_lab.h), the relay in the relay
// namespace. The link between them drops every packet without a word for
// 10 s, or for 60 s, as when the Wi-Fi's uplink drops or a laptop sleeps; or
// the client's own interface goes for 10 s, so that its connects fail at
// once. Alerts are published and a viewer asks for the detector during the
// outage.
//
// After the restore both polls stand again within a bound, every alert
// arrives exactly once and in order, the viewer's offer reaches the detector,
// the log says once that each poll lost the relay and once that it reached
// it again, however many tries failed between, and the tries never spun.
// Each run prints its
// figures (restore → alert delivered, → the detector's poll held again,
// → offer taken) as one "outage figures" line; bench/outage_bench.sh
// collects them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/alert_feed.h"
#include "receiver/detector_service.h"
#include "tests/support/log_records.h"
#include "tests/support/netns_lab.h"
#include "tests/support/wait.h"
#include "tests/tools/relay_process.h"

using live::Json;
using test_support::NetnsLab;
using test_support::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* MACHINE = "pc-outage";
// Only there to notice that a poll never came back: the target is about a
// second (see bench/outage_bench.sh), the bound holds on a loaded 2-core
// machine.
constexpr auto BACK_WITHIN = 15s;

struct OutageCase {
  const char* name;
  NetnsLab::Outage kind;
  std::chrono::seconds outage;
};

void PrintTo(const OutageCase& outage, std::ostream* out) { *out << outage.name; }

// bench/outage_bench.sh moves the outage about in time: how long into the
// held polls it begins, how much longer it lasts, so that its figures cover
// every phase of the polls and of the connect attempts. 0 in a test run.
std::chrono::milliseconds bench_shift(const char* variable) {
  const char* value = std::getenv(variable);
  return std::chrono::milliseconds(value ? std::strtol(value, nullptr, 10) : 0);
}

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The relay, the feed and the detector of one case in a lab of its own.
// Thread: the test's; the feed's and the detector's callbacks come from
// their threads (in the client namespace) and keep what they saw under
// mutex_.
class NetworkOutage : public testing::TestWithParam<OutageCase> {
 protected:
  void SetUp() override {
    // Attached before any thread logs: a logger's sinks are not to be
    // changed while it writes.
    records_ = std::make_unique<test_support::LogRecords>(live::HOST_CHANNEL);
    lab_ = std::make_unique<NetnsLab>(std::string("outage") + std::to_string(static_cast<int>(GetParam().kind)) + "x" +
                                      std::to_string(GetParam().outage.count()));
    if (!lab_->ready()) GTEST_SKIP() << lab_->why_not();
    // The viewer's offer waits past the outage; the relay's defaults
    // otherwise, its held polls logged (--verbose).
    lab_->run_in(NetnsLab::Side::relay, [&] {
      relay_ = std::make_unique<relay_test::RelayProcess>(
          std::vector<std::string>{"--listen=0.0.0.0:0", std::string("--room=") + relay_test::ROOM + ":" + relay_test::TOKEN,
                                   "--offer-wait=40", "--verbose"},
          dir_.path());
    });
    ASSERT_TRUE(relay_->started()) << relay_->stderr_text();
    const live::anchor::CloudConfig cloud{"http://" + std::string(NetnsLab::RELAY_ADDR) + ":" + std::to_string(relay_->port()),
                                          relay_test::ROOM, relay_test::TOKEN};
    feed_ = std::make_unique<receiver::AlertFeed>(
        [cloud] { return cloud; },
        [this](const Json& alert) {
          std::lock_guard lock(mutex_);
          delivered_.push_back(alert.value("machine", "?"));
          delivered_at_.push_back(Clock::now());
        },
        [this](const std::string& text) {
          std::lock_guard lock(mutex_);
          feed_states_.push_back(text);
        });
    detector_ = std::make_unique<receiver::DetectorService>(
        receiver::DetectorService::Settings{[cloud] { return cloud; }, [] { return std::string(MACHINE); },
                                            // Never asked: the offers here end before any ICE.
                                            [] { return Json::array({"stun:127.0.0.1:9"}); }},
        [this]() -> std::shared_ptr<receiver::RemoteInput> {
          std::lock_guard lock(mutex_);
          offers_taken_.push_back(Clock::now());
          return nullptr;
        },
        [this](const std::string& text) {
          std::lock_guard lock(mutex_);
          detector_states_.push_back(text);
        });
    // Their threads, and every thread those start, live in the client namespace.
    lab_->run_in(NetnsLab::Side::client, [&] {
      feed_->start();
      detector_->start();
    });
  }

  void TearDown() override {
    if (feed_) feed_->stop();
    if (detector_) detector_->stop();
    // The viewer's request ends with the relay.
    if (relay_) relay_->terminate();
    if (viewer_.valid()) viewer_.wait();
  }

  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::size_t feed_states_size() {
    std::lock_guard lock(mutex_);
    return feed_states_.size();
  }
  std::size_t offers_taken() {
    std::lock_guard lock(mutex_);
    return offers_taken_.size();
  }
  // Relay requests are made from inside the relay's namespace.
  relay_test::Reply relay_post(const std::string& path, const Json& body) {
    return lab_->run_in(NetnsLab::Side::relay, [&] { return relay_->post(path, body); });
  }
  void publish(const std::string& machine) {
    const auto reply = relay_post("/alerts/publish", relay_test::room_body({{"alert", relay_test::alert(machine, 30, "报警")}}));
    ASSERT_EQ(reply.status, 200) << reply;
  }
  // The detector polls held by the relay so far (its --verbose records).
  int detector_polls_held() {
    const std::string log = relay_->stderr_text();
    const std::string mark = std::string("/detector/poll topic=") + relay_test::ROOM + " machine=" + MACHINE + ": held up to";
    int count = 0;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
    return count;
  }

  relay_test::ScratchDir dir_;
  std::unique_ptr<test_support::LogRecords> records_;
  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<relay_test::RelayProcess> relay_;
  std::unique_ptr<receiver::AlertFeed> feed_;
  std::unique_ptr<receiver::DetectorService> detector_;
  std::future<relay_test::Reply> viewer_;

  std::mutex mutex_;
  std::vector<std::string> delivered_;
  std::vector<Clock::time_point> delivered_at_;
  std::vector<Clock::time_point> offers_taken_;
  std::vector<std::string> feed_states_;
  std::vector<std::string> detector_states_;
};

TEST_P(NetworkOutage, BothPollsStandAgainAndEveryAlertAndOfferArrivesOnce) {
  const auto outage = GetParam().outage + bench_shift("LIVE_OUTAGE_EXTRA_MS");
  // Both polls stand: the feed has its room's number, the detector is held.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex_);
    return !feed_states_.empty() && feed_states_.back() == "已连接中继服务器";
  }, 15s));
  ASSERT_TRUE(wait_until([&] { return detector_polls_held() >= 1; }, 15s)) << relay_->stderr_text();
  publish("before");
  ASSERT_TRUE(wait_until([&] { return delivered().size() == 1; }, 15s));
  const auto started = relay_post("/rd/start", relay_test::room_body({{"machine", MACHINE}, {"kind", "detector"}}));
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  // Both polls held again, quiet on the wire, when the link goes.
  ASSERT_TRUE(relay_->wait_held(2, 10s));
  std::this_thread::sleep_for(bench_shift("LIVE_OUTAGE_CUT_DELAY_MS"));

  lab_->begin(GetParam().kind);
  const auto cut_at = Clock::now();
  const std::size_t states_before = feed_states_size();
  // One alert before our side can have noticed (the relay writes it into
  // a connection that is already dead), others later; the viewer's offer
  // once the relay has dropped the detector's dead poll.
  std::this_thread::sleep_until(cut_at + 1s);
  publish("during-1");
  std::this_thread::sleep_until(cut_at + outage / 2);
  publish("during-2");
  std::this_thread::sleep_until(cut_at + outage - 5s);
  const Json offer = {{"sid", started.body["sid"]}, {"view", started.body["view_token"]}, {"quality", "smooth"},
                      {"offer", relay_test::description("offer", "v=0\r\n")}};
  // As the viewer page does: a detector the relay has not heard from for a
  // while is offline (503 at once), and the page asks again a second later.
  viewer_ = lab_->run_in(NetnsLab::Side::relay, [&] {
    return std::async(std::launch::async, [relay = relay_.get(), offer] {
      const auto give_up = Clock::now() + 60s;
      for (;;) {
        auto reply = relay->post("/rd/offer", offer, 60s);
        if (reply.status != 503 || !reply.body.value("offline", false) || Clock::now() > give_up) return reply;
        std::this_thread::sleep_for(1s);
      }
    });
  });
  std::this_thread::sleep_until(cut_at + outage - 1s);
  publish("during-3");
  const int held_before_restore = detector_polls_held();
  std::this_thread::sleep_until(cut_at + outage);
  EXPECT_EQ(offers_taken(), 0u) << "an offer crossed the cut link";
  // Tries that fail at once come about a second apart, never in a spin.
  const std::size_t tries = feed_states_size() - states_before;
  EXPECT_LE(tries, static_cast<std::size_t>(2 * std::chrono::ceil<std::chrono::seconds>(outage).count()))
      << "the feed spun while the relay was unreachable";

  lab_->restore();
  const auto restored_at = Clock::now();
  const bool feed_back = wait_until([&] { return delivered().size() >= 4; }, BACK_WITHIN);
  EXPECT_TRUE(feed_back) << "the feed did not come back: " << testing::PrintToString(delivered());
  const bool detector_back = wait_until([&] { return detector_polls_held() > held_before_restore; }, BACK_WITHIN, 5ms);
  EXPECT_TRUE(detector_back) << "the detector's poll did not come back";
  const auto detector_held_at = Clock::now();
  EXPECT_TRUE(wait_until([&] { return offers_taken() >= 1; }, BACK_WITHIN))
      << "the viewer's offer never reached the detector";
  {
    std::lock_guard lock(mutex_);
    auto since_restore = [&](const std::vector<Clock::time_point>& times, std::size_t at) {
      return at < times.size() ? std::to_string(ms_between(restored_at, times[at])) : std::string("never");
    };
    std::cout << "outage figures: case=" << GetParam().name << " outage_ms=" << outage.count()
              << " alert_after_restore_ms=" << since_restore(delivered_at_, 1)
              << " last_alert_after_restore_ms=" << since_restore(delivered_at_, 3) << " detector_poll_after_restore_ms="
              << (detector_back ? std::to_string(ms_between(restored_at, detector_held_at)) : std::string("never"))
              << " offer_after_restore_ms=" << since_restore(offers_taken_, 0) << std::endl;
  }
  ASSERT_TRUE(feed_back);

  // The polls carry on: a later alert comes too, and only once everything
  // before it did.
  publish("after");
  ASSERT_TRUE(wait_until([&] { return delivered().size() >= 5; }, 15s));
  EXPECT_THAT(delivered(), testing::ElementsAre("before", "during-1", "during-2", "during-3", "after"));
  EXPECT_EQ(offers_taken(), 1u);
  {
    // The window said the relay was lost, and since when, and that it is
    // back; the detector's the same way.
    std::lock_guard lock(mutex_);
    EXPECT_THAT(feed_states_, testing::Contains(testing::HasSubstr("起无法连接")));
    EXPECT_EQ(feed_states_.back(), "已连接中继服务器");
    EXPECT_THAT(detector_states_, testing::Contains(testing::HasSubstr("起无法连接")));
    EXPECT_THAT(detector_states_.back(), testing::StartsWith("已连接中继服务器，远程会话"));
  }
  // Once per change, however many tries failed in between: the feed's
  // records and the detector's poll's (the other of each pair).
  EXPECT_EQ(records_->count("the alert feed lost the relay: "), 1) << testing::PrintToString(records_->texts());
  EXPECT_EQ(records_->count("the alert feed reached the relay again after "), 1);
  EXPECT_EQ(records_->count(" lost the relay: "), 2);
  EXPECT_EQ(records_->count(" reached the relay again after "), 2);
}

// One case per suite: each suite is a process of its own (a ctest entry),
// and the cases run side by side, each in its own lab.
const auto case_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Short, NetworkOutage,
                         testing::Values(OutageCase{"silent_link_10s", NetnsLab::Outage::silent_link, 10s}), case_name);
// Long enough for every back-off and SYN retransmission of the kernel's to
// have grown past what a client may wait.
INSTANTIATE_TEST_SUITE_P(Long, NetworkOutage,
                         testing::Values(OutageCase{"silent_link_60s", NetnsLab::Outage::silent_link, 60s}), case_name);
INSTANTIATE_TEST_SUITE_P(Unplugged, NetworkOutage,
                         testing::Values(OutageCase{"client_unplugged_10s", NetnsLab::Outage::client_unplugged, 10s}),
                         case_name);

}  // namespace
