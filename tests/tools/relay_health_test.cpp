// /livez, /readyz and /metrics: a store that stops answering makes the relay
// not ready (and refuses what it would have to store), the metrics parse as
// Prometheus text and count what happened, and they go only to the addresses
// allowed.
#include <sys/stat.h>

#include <algorithm>

#include "tests/tools/relay_store_support.h"

namespace relay_test {
namespace {

const Json STORE_UNAVAILABLE = {{"ok", false}, {"error", "存储不可用"}};

TEST(RelayHealth, ReadyOnlyWhileTheStoreAnswers) {
  ScratchDir dir;
  const fs::path store_dir = dir.path() / "store";
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN, "--store",
                      (store_dir / "relay.db").string()},
                     dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  EXPECT_EQ(relay.get("/livez").body, OK);
  EXPECT_EQ(relay.get("/readyz").status, 200);
  EXPECT_EQ(relay.get("/readyz").body, OK);
  ASSERT_EQ(relay.post("/alerts/publish", room_body({{"alert", alert("pc-1", 1, "kept")}})).status, 200);

  // The store's directory goes: the file the relay writes is no longer the
  // one a restart would read.
  fs::remove_all(store_dir);
  const Reply not_ready = relay.get("/readyz");
  EXPECT_EQ(not_ready.status, 503) << not_ready;
  EXPECT_EQ(not_ready.body, STORE_UNAVAILABLE);
  EXPECT_EQ(relay.get("/livez").status, 200);
  // An alert that could not be kept is not acknowledged.
  const Reply refused = relay.post("/alerts/publish", room_body({{"alert", alert("pc-1", 2, "lost")}}));
  EXPECT_EQ(refused.status, 503) << refused;
  EXPECT_EQ(refused.body, STORE_UNAVAILABLE);
  // What memory holds is still served.
  const Reply polled = relay.post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  EXPECT_EQ(polled.status, 200);
  EXPECT_EQ(polled.body["last"], 1) << polled;
  const auto metrics = parse_metrics(relay.get("/metrics").raw);
  EXPECT_EQ(metrics.at("live_relay_store_ready"), 0);
  EXPECT_EQ(metrics.at("live_relay_refusals_total{reason=\"store_unavailable\"}"), 1);
}

TEST(RelayHealth, MetricsParseAndCountWhatHappened) {
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN, "--offer-wait", "0.3"},
                     dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const Reply first = relay.get("/metrics");
  ASSERT_EQ(first.status, 200) << first;
  EXPECT_TRUE(first.content_type.starts_with("text/plain; version=0.0.4")) << first.content_type;
  const auto before = parse_metrics(first.raw);
  for (const char* name : {"live_relay_alerts_published_total", "live_relay_alerts_delivered_total",
                           "live_relay_sessions_granted_total", "live_relay_offers_relayed_total",
                           "live_relay_offers_timed_out_total", "live_relay_store_query_seconds_count"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }
  EXPECT_EQ(before.at("live_relay_alerts_published_total"), 0);

  // Three alerts; an anchor's poll held, then woken by the third and taking
  // it; another taking all three.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(relay.post("/alerts/publish", room_body({{"alert", alert("pc-1", i, "m")}})).status, 200);
  }
  auto held = std::async(std::launch::async, [&] {
    return relay.post("/alerts/poll", room_body({{"after", 2}, {"wait", 20}}), 30s);
  });
  ASSERT_TRUE(relay.wait_held(1));
  ASSERT_TRUE(test_support::wait_until(
      [&] { return parse_metrics(relay.get("/metrics").raw)["live_relay_held_requests{kind=\"alert_poll\"}"] == 1; },
      10s, 10ms));
  ASSERT_EQ(relay.post("/alerts/publish", room_body({{"alert", alert("pc-1", 3, "m")}})).status, 200);
  ASSERT_EQ(held.get().body["alerts"].size(), 1u);
  ASSERT_EQ(relay.post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}})).body["alerts"].size(), 3u);

  // A session, an offer answered, an offer nobody answers, two wrong tokens.
  ASSERT_EQ(relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 0}})).status, 200);
  const Reply started = relay.post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
  const std::string sid = started.body.value("sid", ""), view = started.body.value("view_token", "");
  auto offer = [&] {
    return std::async(std::launch::async, [&] {
      return relay.post("/rd/offer", {{"sid", sid}, {"view", view}, {"quality", "balance"},
                                      {"offer", description("offer", "v=0")}}, 30s);
    });
  };
  auto answered = offer();
  ASSERT_EQ(relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 10}}), 30s).body["events"].size(), 1u);
  ASSERT_EQ(relay.post("/detector/answer", room_body({{"machine", "pc-1"}, {"sid", sid},
                                                      {"answer", description("answer", "v=0")}}))
                .body,
            OK);
  ASSERT_EQ(answered.get().status, 200);
  EXPECT_EQ(offer().get().status, 504);
  EXPECT_EQ(relay.post("/alerts/poll", room_body(ROOM, "wrong", {{"after", -1}})).status, 403);
  EXPECT_EQ(relay.post("/rd/start", room_body("room-none", TOKEN, {{"machine", "x"}, {"kind", "detector"}})).status,
            403);

  const auto after = parse_metrics(relay.get("/metrics").raw);
  EXPECT_EQ(after.at("live_relay_alerts_published_total"), 3);
  EXPECT_EQ(after.at("live_relay_alerts_delivered_total"), 4);
  EXPECT_EQ(after.at("live_relay_sessions_granted_total"), 1);
  EXPECT_EQ(after.at("live_relay_sessions_active"), 1);
  EXPECT_EQ(after.at("live_relay_offers_relayed_total"), 1);
  EXPECT_EQ(after.at("live_relay_offers_timed_out_total"), 1);
  EXPECT_EQ(after.at("live_relay_refusals_total{reason=\"bad_room\"}"), 2);
  EXPECT_EQ(after.at("live_relay_refusals_total{reason=\"no_answer\"}"), 1);
  EXPECT_EQ(after.at("live_relay_held_requests{kind=\"alert_poll\"}"), 0);
  EXPECT_GE(after.at("live_relay_connections"), 1);
  // Every publish and session write went through the store, timed.
  EXPECT_GE(after.at("live_relay_store_query_seconds_count"), 4);
  EXPECT_EQ(after.at("live_relay_store_query_seconds_bucket{le=\"+Inf\"}"),
            after.at("live_relay_store_query_seconds_count"));
  // Buckets are cumulative: by their bound, never fewer.
  std::vector<std::pair<double, double>> buckets;
  static const std::regex BUCKET(R"re(^live_relay_store_query_seconds_bucket\{le="([^"]+)"\}$)re");
  for (const auto& [key, value] : after) {
    std::smatch m;
    if (!std::regex_match(key, m, BUCKET)) continue;
    buckets.emplace_back(m[1] == "+Inf" ? INFINITY : std::stod(m[1]), value);
  }
  std::sort(buckets.begin(), buckets.end());
  ASSERT_GE(buckets.size(), 2u);
  for (std::size_t i = 1; i < buckets.size(); ++i) EXPECT_GE(buckets[i].second, buckets[i - 1].second);
}

TEST(RelayHealth, MetricsGoOnlyToTheAllowedAddresses) {
  ScratchDir dir;
  const std::vector<std::string> base{"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN};
  {
    // By default: loopback, and 127.0.0.2 is loopback.
    RelayProcess relay(base, dir.path());
    ASSERT_TRUE(relay.started()) << relay.stderr_text();
    EXPECT_EQ(request_from("127.0.0.2", relay.port(), "GET", "/metrics").status, 200);
  }
  std::vector<std::string> narrowed = base;
  narrowed.insert(narrowed.end(), {"--metrics-allow", "127.0.0.1/32"});
  RelayProcess relay(narrowed, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const HeadedReply other = request_from("127.0.0.2", relay.port(), "GET", "/metrics");
  EXPECT_EQ(other.status, 403) << other.raw;
  EXPECT_EQ(other.raw.find("live_relay_"), std::string::npos);
  const HeadedReply own = request_from("127.0.0.1", relay.port(), "GET", "/metrics");
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.raw.find("# TYPE live_relay_connections gauge"), std::string::npos);
  // Health is for anyone.
  EXPECT_EQ(request_from("127.0.0.2", relay.port(), "GET", "/livez").status, 200);
  EXPECT_EQ(request_from("127.0.0.2", relay.port(), "GET", "/readyz").status, 200);

  // A list that is not CIDR blocks keeps the relay from starting.
  std::vector<std::string> bad = base;
  bad.insert(bad.end(), {"--metrics-allow", "127.0.0.1/33"});
  RelayProcess refused(bad, dir.path());
  EXPECT_FALSE(refused.started());
  EXPECT_EQ(refused.wait_exit(), 2);
}

}  // namespace
}  // namespace relay_test
