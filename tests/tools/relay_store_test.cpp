// The relay's SQLite store across a SIGKILL: every alert /alerts/publish
// acknowledged reaches an anchor that carries on from its last seq after the
// relay is started again on the same store, exactly once and under the same
// epoch; granted and ended sessions come back too.
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/tools/relay_store_support.h"

namespace relay_test {
namespace {

// A relay on `store` with the usual room, on port `port` (0: any).
// Each room keeps its newest 20 alerts here (--alerts-kept): the bound is
// passed with a few dozen publishes, each of which waits for its sync to
// the disk, instead of a thousand.
constexpr int KEPT = 20;

std::unique_ptr<RelayProcess> relay_on(const fs::path& store, const fs::path& dir, int port = 0) {
  return std::make_unique<RelayProcess>(
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port), "--room",
                               std::string(ROOM) + ":" + TOKEN, "--store", store.string(), "--alerts-kept",
                               std::to_string(KEPT)},
      dir);
}

void kill_hard(RelayProcess& relay) {
  ASSERT_EQ(::kill(relay.pid(), SIGKILL), 0);
  EXPECT_EQ(relay.wait_exit(), -2);  // ended by the signal, not by itself
}

Json numbered(int n) { return alert("pc-" + std::to_string(n % 3), n, "alert " + std::to_string(n)); }

struct KillCase {
  const char* what;
  int published_before;  // acknowledged before the anchor reads
  int read_limit;        // the anchor reads this many of them before the kill (0: none)
  int published_after;   // acknowledged after that read, before the kill
  // What the anchor, going on from its last seq, must get after the restart.
  std::int64_t first_expected;
  std::int64_t last_expected;
};

// The last cases pass the bound of KEPT alerts: an anchor that read none
// before the kill gets the newest KEPT (seq 6..25), one that had read up to
// 10 before more came gets 11..28 (all still kept), and one that had read
// only 2 of a log since pruned past it gets what is kept (9..28).
const KillCase KILL_CASES[] = {
    {"killed right after publishing", 5, 0, 0, 1, 5},
    {"killed after some were delivered", 5, 3, 4, 4, 9},
    {"killed with the bound of kept alerts passed", KEPT + 5, 0, 0, 6, KEPT + 5},
    {"killed after a read, the bound passed since", 10, 10, KEPT - 2, 11, KEPT + 8},
    {"killed after a read that the pruning passed", 10, 2, KEPT - 2, 9, KEPT + 8},
};

TEST(RelayStoreRestart, EveryAcknowledgedAlertReachesTheAnchorOnceAfterASigkill) {
  for (const KillCase& c : KILL_CASES) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path store = dir.path() / "store" / "relay.db";
    auto relay = relay_on(store, dir.path());
    ASSERT_TRUE(relay->started()) << relay->stderr_text();
    const std::string epoch = relay->post("/alerts/poll", room_body({{"after", -1}})).body.value("epoch", "");
    ASSERT_TRUE(is_hex32(Json(epoch)));

    httplib::Client client("127.0.0.1", relay->port());
    client.set_keep_alive(true);
    int n = 0;
    auto publish_some = [&](int count) {
      for (int i = 0; i < count; ++i) {
        ++n;
        auto result = client.Post("/alerts/publish", room_body({{"alert", numbered(n)}}).dump(), "application/json");
        ASSERT_TRUE(result && result->status == 200) << n;
        ASSERT_EQ(Json::parse(result->body)["seq"], n);
      }
    };
    publish_some(c.published_before);
    std::int64_t after = 0;
    if (c.read_limit > 0) {
      const Reply read = relay->post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}, {"limit", c.read_limit},
                                                               {"epoch", epoch}}));
      ASSERT_EQ(read.status, 200) << read;
      ASSERT_EQ(read.body["alerts"].size(), static_cast<std::size_t>(c.read_limit)) << read;
      after = read.body["alerts"].back()["seq"];
    }
    publish_some(c.published_after);
    kill_hard(*relay);

    auto again = relay_on(store, dir.path());
    ASSERT_TRUE(again->started()) << again->stderr_text();
    const AnchorRead read = read_alerts_from(*again, ROOM, TOKEN, after, epoch);
    ASSERT_TRUE(read.ok) << read.failure;
    EXPECT_EQ(read.epoch, epoch) << "a restart on the same store is not a new epoch";
    ASSERT_EQ(read.alerts.size(), static_cast<std::size_t>(c.last_expected - c.first_expected + 1));
    for (std::size_t i = 0; i < read.alerts.size(); ++i) {
      const std::int64_t seq = c.first_expected + static_cast<std::int64_t>(i);
      ASSERT_EQ(read.alerts[i].first, seq);
      ASSERT_EQ(read.alerts[i].second, numbered(static_cast<int>(seq))) << seq;
    }
    // Numbering goes on where it stopped.
    EXPECT_EQ(again->post("/alerts/publish", room_body({{"alert", numbered(0)}})).body["seq"], c.last_expected + 1);
  }
}

// Alerts published as fast as the relay takes them, the relay killed in the
// middle: whatever was acknowledged is there after the restart, in order and
// once; what was in flight may or may not be, but never twice or out of order.
TEST(RelayStoreRestart, AKillDuringAStreamOfPublishesLosesNoAcknowledgedAlert) {
  ScratchDir dir;
  const fs::path store = dir.path() / "store" / "relay.db";
  auto relay = relay_on(store, dir.path());
  ASSERT_TRUE(relay->started()) << relay->stderr_text();
  const std::string epoch = relay->post("/alerts/poll", room_body({{"after", -1}})).body.value("epoch", "");

  std::mutex mutex;
  std::vector<std::int64_t> acknowledged;
  std::atomic<bool> stop{false};
  std::thread publisher([&, port = relay->port()] {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(5);
    for (int n = 1; !stop; ++n) {
      auto result = client.Post("/alerts/publish", room_body({{"alert", numbered(n)}}).dump(), "application/json");
      if (!result) break;  // the relay is gone
      if (result->status != 200) continue;
      std::lock_guard lock(mutex);
      acknowledged.push_back(Json::parse(result->body)["seq"].get<std::int64_t>());
    }
  });
  const bool enough = test_support::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return acknowledged.size() >= 60;
      },
      30s, 1ms);
  kill_hard(*relay);
  stop = true;
  publisher.join();
  ASSERT_TRUE(enough) << "the publisher did not get 60 acknowledgements";

  auto again = relay_on(store, dir.path());
  ASSERT_TRUE(again->started()) << again->stderr_text();
  const AnchorRead read = read_alerts_from(*again, ROOM, TOKEN, 0, epoch);
  ASSERT_TRUE(read.ok) << read.failure;
  EXPECT_EQ(read.epoch, epoch);
  // The newest KEPT of them (the bound), consecutive, each its own alert.
  ASSERT_FALSE(read.alerts.empty());
  const std::int64_t newest = read.alerts.back().first;
  EXPECT_EQ(read.alerts.size(), static_cast<std::size_t>(std::min<std::int64_t>(newest, KEPT)));
  for (std::size_t i = 0; i < read.alerts.size(); ++i) {
    const std::int64_t seq = read.alerts.front().first + static_cast<std::int64_t>(i);
    ASSERT_EQ(read.alerts[i].first, seq);
    ASSERT_EQ(read.alerts[i].second, numbered(static_cast<int>(seq)));
  }
  // Every acknowledged one is there unless the bound took it; at most the
  // one in flight at the kill is there without its acknowledgement.
  std::set<std::int64_t> got;
  for (const auto& [seq, alert] : read.alerts) got.insert(seq);
  ASSERT_GE(acknowledged.size(), 60u);
  for (std::int64_t seq : acknowledged) {
    if (seq >= read.alerts.front().first) EXPECT_TRUE(got.contains(seq)) << "acknowledged seq " << seq << " lost";
  }
  EXPECT_GE(newest, acknowledged.back());
  EXPECT_LE(newest, acknowledged.back() + 1) << "more alerts than were sent";
}

TEST(RelayStoreRestart, GrantedAndEndedSessionsOutliveASigkill) {
  ScratchDir dir;
  const fs::path store = dir.path() / "store" / "relay.db";
  auto relay = relay_on(store, dir.path());
  ASSERT_TRUE(relay->started()) << relay->stderr_text();
  auto online = [](RelayProcess& r) {
    return r.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 0}})).status;
  };
  ASSERT_EQ(online(*relay), 200);
  auto start = [](RelayProcess& r) {
    const Reply reply = r.post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
    EXPECT_EQ(reply.body.value("ok", false), true) << reply;
    return std::make_pair(reply.body.value("sid", ""), reply.body.value("view_token", ""));
  };
  const auto [live_sid, live_view] = start(*relay);
  const auto [ended_sid, ended_view] = start(*relay);
  ASSERT_EQ(relay->post("/rd/stop", room_body({{"sid", ended_sid}})).body, OK);
  kill_hard(*relay);

  auto again = relay_on(store, dir.path());
  ASSERT_TRUE(again->started()) << again->stderr_text();
  ASSERT_EQ(online(*again), 200);
  auto offer = [&](const std::string& sid, const std::string& view) {
    return std::async(std::launch::async, [&again, sid, view] {
      return again->post("/rd/offer", {{"sid", sid}, {"view", view}, {"quality", "balance"},
                                       {"offer", description("offer", "v=0 restarted")}}, 30s);
    });
  };
  // The live session's viewer reaches its detector with the view token it
  // was given before the kill.
  auto viewer = offer(live_sid, live_view);
  const Reply polled = again->post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 10}}), 30s);
  ASSERT_EQ(polled.body["events"].size(), 1u) << polled;
  EXPECT_EQ(polled.body["events"][0]["sid"], live_sid);
  ASSERT_EQ(again->post("/detector/answer", room_body({{"machine", "pc-1"}, {"sid", live_sid},
                                                       {"answer", description("answer", "v=0 a")}}))
                .body,
            OK);
  EXPECT_EQ(viewer.get().status, 200);
  // A wrong view token is still wrong; the ended session still reads as ended.
  EXPECT_EQ(offer(live_sid, std::string(32, '0')).get().body, BAD_SESSION);
  EXPECT_EQ(offer(ended_sid, ended_view).get().body, SESSION_ENDED);
  // The view tokens are not in the store, only their hashes.
  const std::string bytes = read_file(store) + read_file(store.string() + "-wal");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(live_view), std::string::npos);
  EXPECT_EQ(bytes.find(ended_view), std::string::npos);
}

}  // namespace
}  // namespace relay_test
