// live-relay under clients that are slow, hostile, numerous or gone: the
// built executable on loopback, spoken to with raw sockets where no HTTP
// library would behave that way. Each test names what the relay keeps and
// answers; none times the relay (speed belongs to tests/tools/relay_capacity),
// and time limits here only catch a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/relay_process.h"

namespace {

using namespace relay_test;

const Json BODY_TOO_LARGE = {{"ok", false}, {"error", "请求体过大"}};
const Json BUSY = {{"ok", false}, {"error", "中继繁忙"}};

// The seqs of an /alerts/poll reply, oldest first; -1 for an item without one.
std::vector<std::int64_t> seqs_of(const Reply& reply) {
  std::vector<std::int64_t> seqs;
  if (!reply.body.is_object()) return seqs;
  auto alerts = reply.body.find("alerts");
  if (alerts == reply.body.end() || !alerts->is_array()) return seqs;
  for (const auto& item : *alerts) seqs.push_back(item.is_object() ? item.value("seq", std::int64_t{-1}) : -1);
  return seqs;
}

std::string chunked_head(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// `text` as chunks of `piece` bytes, with the closing empty chunk.
std::string chunked_body(const std::string& text, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece) out += chunk(std::string_view(text).substr(at, piece));
  return out + "0\r\n\r\n";
}

// A publish body of exactly `size` bytes: the alert's message fills it.
std::string publish_body_of_size(std::size_t size) {
  const std::string head = R"({"topic":"room-e2e","token":"tok","alert":{"message":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class RelayFeed : public RelayTest {};
class RelayBodies : public RelayTest {};
class RelaySlowClients : public RelayTest {};
class RelayLongPolls : public RelayTest {};
class RelayNesting : public RelayTest {};

// ---- the alert feed: epoch, limit, paging, the reply bound ----------------------

TEST(RelayFeedEpoch, EveryPollCarriesTheEpochWhichOnlyANewStoreChanges) {
  ScratchDir dir;
  const std::vector<std::string> rooms{"--room", std::string(ROOM) + ":" + TOKEN};
  std::vector<std::string> args{"--listen", "127.0.0.1:0"};
  args.insert(args.end(), rooms.begin(), rooms.end());
  auto relay = std::make_unique<RelayProcess>(args, dir.path());
  ASSERT_TRUE(relay->started()) << relay->stderr_text();
  const int port = relay->port();

  Reply nothing_old = relay->post("/alerts/poll", room_body({{"after", -1}}));
  ASSERT_EQ(nothing_old.status, 200) << nothing_old;
  ASSERT_TRUE(is_hex32(nothing_old.body.value("epoch", Json()))) << nothing_old;
  const std::string epoch = nothing_old.body["epoch"];

  ASSERT_EQ(relay->post("/alerts/publish", room_body({{"alert", alert("pc-1", 1, "a")}})).body["seq"], 1);
  ASSERT_EQ(relay->post("/alerts/publish", room_body({{"alert", alert("pc-1", 2, "b")}})).body["seq"], 2);
  EXPECT_EQ(relay->post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}})).body["epoch"], epoch);
  // A held poll, woken by a publish, carries it too.
  auto held = std::async(std::launch::async, [&] {
    return relay->post("/alerts/poll", room_body({{"after", 2}, {"wait", 20}}), 10s);
  });
  ASSERT_TRUE(relay->wait_held(1)) << "the poll is not held";
  ASSERT_EQ(relay->post("/alerts/publish", room_body({{"alert", alert("pc-1", 3, "c")}})).body["seq"], 3);
  Reply woken = held.get();
  EXPECT_EQ(seqs_of(woken), std::vector<std::int64_t>{3}) << woken;
  EXPECT_EQ(woken.body["epoch"], epoch);

  // The same address and the same store (the default one, in this test's
  // directory), a new process: the numbers and the epoch go on.
  EXPECT_EQ(relay->terminate(), 0);
  relay.reset();
  std::vector<std::string> again_args{"--listen", "127.0.0.1:" + std::to_string(port)};
  again_args.insert(again_args.end(), rooms.begin(), rooms.end());
  {
    RelayProcess again(again_args, dir.path());
    ASSERT_TRUE(again.started()) << again.stderr_text();
    Reply restarted = again.post("/alerts/poll", room_body({{"after", 2}, {"wait", 0}}));
    ASSERT_EQ(restarted.status, 200) << restarted;
    EXPECT_EQ(restarted.body["epoch"], epoch);
    EXPECT_EQ(seqs_of(restarted), std::vector<std::int64_t>{3}) << restarted;
    EXPECT_EQ(again.post("/alerts/publish", room_body({{"alert", alert("pc-1", 4, "d")}})).body["seq"], 4);
    EXPECT_EQ(again.terminate(), 0);
  }

  // A new store (one in memory): numbering starts again, and the epoch is
  // how a client that had seen seq 4 tells.
  again_args.insert(again_args.end(), {"--store", ":memory:"});
  RelayProcess fresh(again_args, dir.path());
  ASSERT_TRUE(fresh.started()) << fresh.stderr_text();
  Reply renewed = fresh.post("/alerts/poll", room_body({{"after", 4}, {"wait", 0}}));
  ASSERT_EQ(renewed.status, 200) << renewed;
  EXPECT_TRUE(is_hex32(renewed.body.value("epoch", Json()))) << renewed;
  EXPECT_NE(renewed.body["epoch"], epoch);
  EXPECT_EQ(renewed.body["last"], 0);
  EXPECT_EQ(fresh.post("/alerts/publish", room_body({{"alert", alert("pc-1", 5, "e")}})).body["seq"], 1);

  // A poll that names the old epoch is answered at once, though it asks to
  // wait 20 s for numbers this relay has not reached (the client gives up
  // after 5 s); the new epoch in the reply is its cue to start again.
  Reply named_old = fresh.post("/alerts/poll", room_body({{"after", 4}, {"wait", 20}, {"epoch", epoch}}), 5s);
  ASSERT_EQ(named_old.status, 200) << named_old;
  EXPECT_EQ(named_old.body, alerts_reply(Json::array(), 1, false, renewed.body["epoch"]));
  EXPECT_EQ(fresh.post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}, {"epoch", 7}})).body, MALFORMED);
}

TEST_F(RelayFeed, LimitPagesThroughTheFeedAndMoreSaysWhetherToGoOn) {
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(publish(alert("pc-1", i, "n")).body["seq"], i);
  const struct {
    const char* what;
    Json query;
    std::vector<std::int64_t> seqs;
    bool more;
  } cases[] = {
      {"first page", {{"after", 0}, {"limit", 3}}, {1, 2, 3}, true},
      {"second page", {{"after", 3}, {"limit", 3}}, {4, 5, 6}, true},
      {"last page", {{"after", 6}, {"limit", 3}}, {7}, false},
      {"nothing new", {{"after", 7}, {"limit", 3}}, {}, false},
      {"limit 0 is 1", {{"after", 0}, {"limit", 0}}, {1}, true},
      {"a negative limit is 1", {{"after", 2}, {"limit", -5}}, {3}, true},
      {"a limit above 100 is 100", {{"after", 2}, {"limit", 1000}}, {3, 4, 5, 6, 7}, false},
      {"the largest integer", {{"after", 5}, {"limit", std::numeric_limits<std::uint64_t>::max()}}, {6, 7}, false},
      {"no limit: up to 100", {{"after", 0}}, {1, 2, 3, 4, 5, 6, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json query = c.query;
    query["wait"] = 0;
    Reply reply = post("/alerts/poll", room_body(query));
    ASSERT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(seqs_of(reply), c.seqs) << reply;
    EXPECT_EQ(reply.body["more"], c.more) << reply;
    EXPECT_EQ(reply.body["last"], 7) << reply;
    EXPECT_TRUE(is_hex32(reply.body.value("epoch", Json()))) << reply;
  }
  for (const Json& limit : {Json("3"), Json(2.5), Json(true), Json(nullptr), Json::array({3}), Json::object()}) {
    SCOPED_TRACE(limit.dump());
    Reply reply = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}, {"limit", limit}}));
    EXPECT_EQ(reply.status, 400) << reply;
    EXPECT_EQ(reply.body, MALFORMED);
  }

  // 150 alerts: without a limit a reply stops at 100 and says there is more.
  httplib::Client client("127.0.0.1", relay_->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (int i = 8; i <= 150; ++i) {
    auto result = client.Post("/alerts/publish", room_body({{"alert", alert("pc-2", i, "m")}}).dump(), "application/json");
    ASSERT_TRUE(result && result->status == 200) << i;
  }
  Reply hundred = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  ASSERT_EQ(hundred.body["alerts"].size(), 100u) << hundred.raw.substr(0, 200);
  EXPECT_EQ(hundred.body["alerts"].back()["seq"], 100);
  EXPECT_EQ(hundred.body["more"], true);
  Reply rest = post("/alerts/poll", room_body({{"after", 100}, {"wait", 0}, {"limit", 100}}));
  ASSERT_EQ(rest.body["alerts"].size(), 50u) << rest.raw.substr(0, 200);
  EXPECT_EQ(rest.body["alerts"].front()["seq"], 101);
  EXPECT_EQ(rest.body["more"], false);
  EXPECT_EQ(rest.body["last"], 150);
}

TEST_F(RelayFeed, AReplyStopsTakingAlertsBeforeItWouldPass512KiB) {
  constexpr std::size_t BOUND = 512 * 1024;
  // Twenty alerts of about 60 KB: 1.2 MB in all, more than two replies' worth.
  std::vector<Json> published;
  for (int i = 1; i <= 20; ++i) {
    Json big = alert("pc-1", i, "big");
    big["message"] = std::string(60000, static_cast<char>('a' + i % 26));
    published.push_back(big);
    ASSERT_EQ(publish(published.back()).body["seq"], i);
  }
  auto item_size = [&](std::int64_t seq) {
    return Json{{"seq", seq}, {"alert", published[static_cast<std::size_t>(seq - 1)]}}.dump().size();
  };
  std::vector<Json> received;
  std::int64_t after = 0;
  int pages = 0;
  for (; pages < 20; ++pages) {
    Reply reply = post("/alerts/poll", room_body({{"after", after}, {"wait", 0}}));
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 200);
    ASSERT_FALSE(reply.body["alerts"].empty()) << reply.raw.substr(0, 200);
    EXPECT_LE(reply.raw.size(), BOUND);
    for (const auto& item : reply.body["alerts"]) received.push_back(item);
    after = received.back()["seq"];
    if (!reply.body["more"].get<bool>()) break;
    // It stopped because the next alert would not have fitted, not sooner.
    EXPECT_GT(reply.raw.size() + 1 + item_size(after + 1), BOUND) << "page " << pages;
  }
  EXPECT_GE(pages, 2);
  ASSERT_EQ(received.size(), published.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i]["seq"], i + 1);
    EXPECT_EQ(received[i]["alert"], published[i]);
  }
}

// ---- request bodies: bounded however framed, before any token check -----------------

TEST_F(RelayBodies, ChunkedBodiesAreBoundedLikeOthers) {
  const std::size_t limit = 64 * 1024;
  const std::string largest = publish_body_of_size(limit);
  {
    RawConnection c(relay_->port());
    ASSERT_TRUE(c.send(chunked_head("/alerts/publish") + chunked_body(largest, 1000)));
    Reply taken = c.read_reply();
    EXPECT_EQ(taken.status, 200) << taken;
    EXPECT_EQ(taken.body, (Json{{"ok", true}, {"seq", 1}}));
  }
  for (std::size_t piece : {std::size_t{1000}, limit + 1}) {
    SCOPED_TRACE(piece);
    RawConnection c(relay_->port());
    c.send(chunked_head("/alerts/publish") + chunked_body(publish_body_of_size(limit + 1), piece));
    Reply refused = c.read_reply();
    EXPECT_EQ(refused.status, 413) << refused;
    EXPECT_EQ(refused.body, BODY_TOO_LARGE);
  }
  // Only the one that fitted was kept.
  Reply polled = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  EXPECT_EQ(seqs_of(polled), std::vector<std::int64_t>{1}) << polled.raw.substr(0, 200);
}

TEST_F(RelayBodies, OversizeBodiesAreRefusedBeforeTheTokenAndDoNotGrowTheRelay) {
  ASSERT_EQ(post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}})).status, 200);
  // The peak as well as the present size: a body held only while it is
  // refused and freed at once still shows in the peak.
  const long before = status_kib(relay_->pid(), "VmRSS");
  const long peak_before = status_kib(relay_->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  ASSERT_GT(peak_before, 0);
  constexpr std::size_t MIB = 1024 * 1024;

  // Content-Length says 300 MiB: refused on the head alone.
  {
    RawConnection c(relay_->port());
    ASSERT_TRUE(c.send("POST /alerts/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(300 * MIB) + "\r\n\r\n"));
    Reply refused = c.read_reply();
    EXPECT_EQ(refused.status, 413) << refused;
    EXPECT_EQ(refused.body, BODY_TOO_LARGE);
  }
  // 300 MiB chunked, no token: the relay stops it early. It may answer 413
  // or just close while the body still streams in; either way it must not
  // take the whole body.
  {
    RawConnection c(relay_->port());
    ASSERT_TRUE(c.send(chunked_head("/rd/start")));
    const std::string piece = chunk(std::string(64 * 1024, 'x'));
    std::size_t sent = 0;
    while (sent < 300 * MIB && c.send(piece)) sent += piece.size();
    EXPECT_LT(sent, 300 * MIB);
    Reply refused = c.read_reply(2s);
    if (refused.status != 0) {
      EXPECT_EQ(refused.status, 413) << refused;
      EXPECT_EQ(refused.body, BODY_TOO_LARGE);
    }
  }
  // A 2 MiB alert with the right token, chunked and with Content-Length:
  // refused, and not stored.
  const std::string two_mib = publish_body_of_size(2 * MIB);
  {
    RawConnection c(relay_->port());
    c.send(chunked_head("/alerts/publish") + chunked_body(two_mib, 8192));
    Reply refused = c.read_reply();
    if (refused.status != 0) {
      EXPECT_EQ(refused.body, BODY_TOO_LARGE) << refused;
    }
  }
  {
    RawConnection c(relay_->port());
    c.post("/alerts/publish", two_mib);
    Reply refused = c.read_reply();
    if (refused.status != 0) {
      EXPECT_EQ(refused.body, BODY_TOO_LARGE) << refused;
    }
  }

  Reply polled = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  ASSERT_EQ(polled.status, 200) << polled;
  EXPECT_EQ(polled.body["alerts"], Json::array());
  EXPECT_EQ(polled.body["last"], 0);
  const long after = status_kib(relay_->pid(), "VmRSS");
  const long peak_after = status_kib(relay_->pid(), "VmHWM");
  // Taking in the 300 MiB body would be hundreds of megabytes; each refusal
  // holds at most one 64 KiB body.
  if (memory_bounds_hold) {
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_LT(peak_after - peak_before, 16 * 1024) << peak_before << " KiB peak before, " << peak_after << " KiB after";
  }
}

// ---- slow clients ---------------------------------------------------------------------

TEST_F(RelaySlowClients, DrippingConnectionsNeitherStarveTheRelayNorOutstayTheRequestTime) {
  // Forty connections send a whole head and then their body one byte every
  // 2 s, each byte well within any per-read timeout; eight more drip the
  // head itself. The relay must go on answering, and close each once the
  // request as a whole has taken too long.
  const std::string body = room_body({{"alert", alert("drip", 1, "never whole")}}).dump();
  const std::string head = "POST /alerts/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> drips;
  std::vector<std::string> rest;
  for (int i = 0; i < 48; ++i) {
    drips.push_back(std::make_unique<RawConnection>(relay_->port()));
    ASSERT_TRUE(drips.back()->connected());
    if (i < 40) {
      ASSERT_TRUE(drips.back()->send(head));
      rest.push_back(body);
    } else {
      rest.push_back(head + body);
    }
  }
  std::atomic<int> closed{0};
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    std::vector<bool> done(drips.size(), false);
    std::vector<std::size_t> at(drips.size(), 0);
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    while (!stop && closed < static_cast<int>(drips.size()) && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < drips.size(); ++i) {
        if (done[i]) continue;
        if (drips[i]->closed_by_peer(0ms) || at[i] >= rest[i].size() || !drips[i]->send(rest[i].substr(at[i]++, 1))) {
          done[i] = true;
          ++closed;
        }
      }
      for (int slice = 0; slice < 20 && !stop; ++slice) std::this_thread::sleep_for(100ms);
    }
  });

  // Publishes while all forty drip, spread over the drip (the pause is the
  // scenario: the relay must answer while the drips go on).
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(1500ms);
    Reply published = post("/alerts/publish", room_body({{"alert", alert("pc-1", i, "during the drip")}}), 5s);
    EXPECT_EQ(published.status, 200) << published;
    EXPECT_EQ(published.body, (Json{{"ok", true}, {"seq", i}}));
  }
  // At one byte per 2 s no request here can be whole before 40 s; the relay
  // closes every one long before that.
  dripper.join();
  EXPECT_EQ(closed.load(), 48);
  for (const auto& d : drips) EXPECT_FALSE(d->has_bytes() && d->read_reply(0ms).status == 200);
  Reply polled = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  EXPECT_EQ(seqs_of(polled), (std::vector<std::int64_t>{1, 2, 3})) << polled;
}

// ---- long polls -------------------------------------------------------------------------

TEST_F(RelayLongPolls, EightyHeldPollsLeaveTheRelayFreeToAnswer) {
  constexpr int DETECTORS = 40;
  constexpr int ANCHORS = 40;
  std::vector<std::unique_ptr<RawConnection>> detectors, anchors;
  for (int i = 0; i < DETECTORS; ++i) {
    detectors.push_back(std::make_unique<RawConnection>(relay_->port()));
    ASSERT_TRUE(detectors.back()->post(
        "/detector/poll", room_body({{"machine", "pc-" + std::to_string(i)}, {"wait", 25}}).dump()));
  }
  for (int i = 0; i < ANCHORS; ++i) {
    anchors.push_back(std::make_unique<RawConnection>(relay_->port()));
    ASSERT_TRUE(anchors.back()->post("/alerts/poll", room_body({{"after", 0}, {"wait", 25}}).dump()));
  }
  // Every poll is held, the last detector's too: its machine is online.
  ASSERT_TRUE(relay_->wait_held(DETECTORS + ANCHORS)) << relay_->connections().held << " held";
  Reply started = post("/rd/start", room_body({{"machine", "pc-39"}, {"kind", "detector"}}), 5s);
  ASSERT_EQ(started.status, 200) << started;
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  const Session session{started.body["sid"].get<std::string>(), started.body["view_token"].get<std::string>()};

  Reply published = post("/alerts/publish", room_body({{"alert", alert("pc-7", 30, "with eighty held")}}), 5s);
  ASSERT_EQ(published.status, 200) << published;
  ASSERT_EQ(published.body["seq"], 1);
  // Every held alert poll gets it.
  for (auto& anchor : anchors) {
    Reply reply = anchor->read_reply();
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(seqs_of(reply), std::vector<std::int64_t>{1}) << reply;
  }
  // Ending the session reaches the held poll of its machine, and only that one.
  EXPECT_EQ(post("/rd/stop", room_body({{"sid", session.sid}}), 5s).body, OK);
  Reply stop = detectors[39]->read_reply();
  EXPECT_EQ(stop.body, (Json{{"ok", true}, {"events", Json::array({Json{{"type", "stop"}, {"sid", session.sid}}})}}))
      << stop;
  for (int i = 0; i < 39; ++i) EXPECT_FALSE(detectors[static_cast<std::size_t>(i)]->has_bytes()) << i;
}

TEST(RelayConnectionLimit, PastTheLimitANewConnectionGets503UntilOneCloses) {
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN, "--max-connections", "8"},
                     dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConnection>(relay.port()));
    ASSERT_TRUE(held.back()->post("/alerts/poll", room_body({{"after", 0}, {"wait", 25}}).dump()));
  }
  Reply busy = relay.post("/alerts/publish", room_body({{"alert", alert("pc-1", 1, "ninth")}}), 5s);
  EXPECT_EQ(busy.status, 503) << busy;
  EXPECT_EQ(busy.body, BUSY);

  held.front()->close();
  // Once the relay has let the closed connection go, there is room again.
  ASSERT_TRUE(test_support::wait_until([&] { return relay.connections().open <= 7; }, 5s));
  Reply published = relay.post("/alerts/publish", room_body({{"alert", alert("pc-1", 1, "room again")}}), 5s);
  EXPECT_EQ(published.body, (Json{{"ok", true}, {"seq", 1}})) << published;
  // The seven still held got it; the refused one was never stored.
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(seqs_of(held[i]->read_reply()), std::vector<std::int64_t>{1});
}

// ---- polls whose client is gone --------------------------------------------------------

TEST(RelayDeadPolls, APollWhoseClientWentAwayNeverTakesTheNextOffer) {
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN, "--offer-wait", "5"},
                     dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  auto poll = [&](double wait) {
    return relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", wait}}), 20s);
  };
  ASSERT_EQ(poll(0).status, 200);
  // A detector killed mid-poll, restarted, polling again at once; the
  // viewer's offer must reach the new poll. Half the trials end the dead
  // poll with FIN (the process exited), half with RST.
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    Reply started = relay.post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
    ASSERT_EQ(started.body.value("ok", false), true) << started;
    const std::string sid = started.body["sid"];
    const std::string view = started.body["view_token"];
    {
      RawConnection dead(relay.port());
      ASSERT_TRUE(dead.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 25}}).dump()));
      ASSERT_TRUE(relay.wait_held(1)) << "the poll is not held";
      if (trial % 2) dead.reset();
      else dead.close();
    }
    auto next = std::async(std::launch::async, [&] { return poll(10); });
    auto viewer = std::async(std::launch::async, [&] {
      return relay.post("/rd/offer", {{"sid", sid}, {"view", view}, {"quality", "balance"},
                                      {"offer", description("offer", "v=0\r\ntrial\r\n")}}, 20s);
    });
    Reply got = next.get();
    ASSERT_EQ(got.status, 200) << got;
    ASSERT_EQ(got.body["events"].size(), 1u) << got;
    EXPECT_EQ(got.body["events"][0]["type"], "offer");
    EXPECT_EQ(got.body["events"][0]["sid"], sid);
    EXPECT_EQ(relay.post("/detector/answer", room_body({{"machine", "pc-1"}, {"sid", sid},
                                                        {"answer", description("answer", "v=0\r\nanswer\r\n")}}))
                  .body,
              OK);
    Reply answered = viewer.get();
    EXPECT_EQ(answered.status, 200) << answered;
    EXPECT_EQ(answered.body, (Json{{"ok", true}, {"answer", description("answer", "v=0\r\nanswer\r\n")}}));
  }
}

TEST(RelayDeadPolls, AViewerThatWentAwayTakesItsOfferBack) {
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  ASSERT_EQ(relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 0}})).status, 200);
  Reply started = relay.post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  {
    RawConnection page(relay.port());
    ASSERT_TRUE(page.post("/rd/offer", Json{{"sid", started.body["sid"]}, {"view", started.body["view_token"]},
                                            {"quality", "clear"}, {"offer", description("offer", "v=0")}}
                                           .dump()));
    ASSERT_TRUE(relay.wait_held(1)) << "the offer is not held";
  }
  // The relay has let the page's connection go once it noticed the page left.
  ASSERT_TRUE(test_support::wait_until([&] { return relay.connections().open == 0; }, 5s));
  // Nobody is left to take an answer: the detector is not asked for one.
  Reply polled = relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 0}}));
  EXPECT_EQ(polled.body, (Json{{"ok", true}, {"events", Json::array()}})) << polled;
}

// ---- one port, one relay -----------------------------------------------------------------

TEST(RelayPort, ASecondRelayOnATakenPortExitsWithAMessage) {
  ScratchDir dir;
  RelayProcess first({"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN}, dir.path());
  ASSERT_TRUE(first.started()) << first.stderr_text();
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  RelayProcess second({"--listen", address, "--room", std::string(ROOM) + ":" + TOKEN}, dir.path());
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.stdout_text(), "");
  const int code = second.wait_exit();
  EXPECT_GT(code, 0);
  EXPECT_NE(second.stderr_text().find("live-relay: " + address + " is already in use"), std::string::npos)
      << second.stderr_text();
  // The first one has the port to itself and keeps answering.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(first.post("/alerts/publish", room_body({{"alert", alert("pc-1", i, "x")}})).body["seq"], i);
  }
}

// ---- nesting -------------------------------------------------------------------------------

TEST_F(RelayNesting, DeeplyNestedBodiesAreMalformedAndNeverStored) {
  auto nested_alert = [](int levels, bool closed) {
    // The body object and the alert object are two levels; the rest arrays.
    return R"({"topic":"room-e2e","token":"tok","alert":{"x":)" + std::string(levels - 2, '[') +
           (closed ? std::string(levels - 2, ']') + "}}" : std::string());
  };
  ASSERT_LT(nested_alert(50000, false).size(), 64u * 1024);
  ASSERT_LT(nested_alert(30000, true).size(), 64u * 1024);
  const struct {
    const char* what;
    std::string path;
    std::string body;
  } cases[] = {
      {"50 000 levels, never closed", "/alerts/publish", nested_alert(50000, false)},
      {"30 000 levels, well formed", "/alerts/publish", nested_alert(30000, true)},
      {"65 levels", "/alerts/publish", nested_alert(65, true)},
      {"a session path", "/rd/start", R"({"topic":"room-e2e","token":"tok","machine":)" + std::string(40000, '[')},
      {"an offer", "/rd/offer", R"({"sid":"x","view":"y","quality":"clear","offer":)" + std::string(40000, '{')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = relay_->post_raw(c.path, c.body);
    EXPECT_EQ(reply.status, 400) << reply;
    EXPECT_EQ(reply.body, MALFORMED);
  }
  // 64 levels are fine; brackets inside texts are not levels at all.
  Reply deepest = relay_->post_raw("/alerts/publish", nested_alert(64, true));
  EXPECT_EQ(deepest.body, (Json{{"ok", true}, {"seq", 1}})) << deepest;
  const std::string brackets(50000, '[');
  Json bracketed = alert("pc-1", 1, "brackets");
  bracketed["message"] = brackets;
  EXPECT_EQ(publish(bracketed).body, (Json{{"ok", true}, {"seq", 2}}));
  Reply polled = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  ASSERT_EQ(seqs_of(polled), (std::vector<std::int64_t>{1, 2})) << polled.raw.substr(0, 200);
  EXPECT_EQ(polled.body["alerts"][1]["alert"]["message"], brackets);
}

}  // namespace
