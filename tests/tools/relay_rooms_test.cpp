// Rooms made, listed, rotated and removed with `live-relay rooms` while a
// relay serves the same store, and the limit on guessing tokens.
#include "tests/tools/relay_store_support.h"

namespace relay_test {
namespace {

const std::regex ROOM_TOKEN("^[A-Za-z0-9_-]{43}\n$");

// A relay on `store` with one room of its command line ("boot"), so it
// starts before the store has any.
std::unique_ptr<RelayProcess> relay_on(const fs::path& store, const fs::path& dir,
                                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--room", "boot:boot-token", "--store", store.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<RelayProcess>(args, dir);
}

int publish_status(const RelayProcess& relay, const char* topic, const std::string& token) {
  return relay.post("/alerts/publish", {{"topic", topic}, {"token", token}, {"alert", alert("pc-1", 1, "x")}}).status;
}

TEST(RelayRooms, AddListRotateAndRemoveTakeEffectOnTheRunningRelay) {
  ScratchDir dir;
  const fs::path store = dir.path() / "store" / "relay.db";
  auto relay = relay_on(store, dir.path());
  ASSERT_TRUE(relay->started()) << relay->stderr_text();
  const std::vector<std::string> on_store{"--store", store.string()};
  auto rooms = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "rooms");
    words.insert(words.end(), on_store.begin(), on_store.end());
    return run_relay_command(words, dir.path());
  };

  // add: the token once, on stdout, alone; the room works at once.
  EXPECT_EQ(publish_status(*relay, "alpha", "anything"), 403);
  const CommandResult added = rooms({"add", "alpha"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(std::regex_match(added.out, ROOM_TOKEN)) << added.out;
  const std::string token = added.out.substr(0, 43);
  EXPECT_EQ(added.err.find(token), std::string::npos);
  EXPECT_EQ(publish_status(*relay, "alpha", token), 200);
  EXPECT_EQ(publish_status(*relay, "alpha", token + "x"), 403);

  // A second add of the same room is refused and changes nothing.
  const CommandResult again = rooms({"add", "alpha"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(publish_status(*relay, "alpha", token), 200);

  // list: the rooms, no tokens.
  ASSERT_EQ(rooms({"add", "beta"}).status, 0);
  const CommandResult listed = rooms({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("(^|\n)alpha\t"))) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("\nbeta\t"))) << listed.out;
  EXPECT_EQ(listed.out.find(token), std::string::npos);

  // rotate: the old token is refused from the next request on, the new one works.
  const CommandResult rotated = rooms({"rotate", "alpha"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  ASSERT_TRUE(std::regex_match(rotated.out, ROOM_TOKEN)) << rotated.out;
  const std::string new_token = rotated.out.substr(0, 43);
  EXPECT_NE(new_token, token);
  EXPECT_EQ(relay->post("/alerts/publish", {{"topic", "alpha"}, {"token", token}, {"alert", alert("pc-1", 1, "x")}}).body,
            BAD_ROOM);
  EXPECT_EQ(publish_status(*relay, "alpha", new_token), 200);

  // remove: a poll held in the room is answered with the refusal, and the
  // token opens nothing any more; the other rooms go on.
  const Reply newest = relay->post("/alerts/poll", {{"topic", "alpha"}, {"token", new_token}, {"after", -1}});
  ASSERT_EQ(newest.status, 200) << newest;
  auto held = std::async(std::launch::async, [&, last = newest.body["last"].get<std::int64_t>()] {
    return relay->post("/alerts/poll", {{"topic", "alpha"}, {"token", new_token}, {"after", last}, {"wait", 20}}, 30s);
  });
  ASSERT_TRUE(relay->wait_held(1)) << "the poll is not held";
  const CommandResult removed = rooms({"remove", "alpha"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // Nothing else happens in the room: the next request that names a room
  // is what makes the relay look (a publish to another room).
  EXPECT_EQ(publish_status(*relay, "boot", "boot-token"), 200);
  const Reply ended = held.get();
  EXPECT_EQ(ended.status, 403) << ended;
  EXPECT_EQ(ended.body, BAD_ROOM);
  EXPECT_EQ(publish_status(*relay, "alpha", new_token), 403);
  EXPECT_EQ(rooms({"remove", "alpha"}).status, 1);
  EXPECT_EQ(rooms({"rotate", "alpha"}).status, 1);
  EXPECT_EQ(rooms({"list"}).out.find("alpha"), std::string::npos);

  // Wrong use is a usage error (2), with nothing on stdout.
  for (const auto& words : std::vector<std::vector<std::string>>{{"add"}, {"frobnicate", "x"}, {"list", "x"},
                                                                  {"add", "a b"}, {"add", "x", "y"}}) {
    const CommandResult wrong = rooms(words);
    EXPECT_EQ(wrong.status, 2) << words[0];
    EXPECT_EQ(wrong.out, "");
  }

  // Neither token is in the relay's log or in the store's files.
  EXPECT_EQ(relay->terminate(), 0);
  const std::string log = relay->stderr_text();
  const std::string bytes = read_file(store) + read_file(store.string() + "-wal");
  ASSERT_FALSE(bytes.empty());
  for (const std::string& secret : {token, new_token}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
  // The directory made for the store is its owner's alone.
  EXPECT_EQ(fs::status(store.parent_path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_EQ(fs::status(store).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(RelayRooms, ARelayStartsOnTheStoresRoomsAloneButNotWithNoRoomAtAll) {
  ScratchDir dir;
  const fs::path store = dir.path() / "relay.db";
  RelayProcess empty({"--listen", "127.0.0.1:0", "--store", store.string()}, dir.path());
  EXPECT_FALSE(empty.started());
  EXPECT_EQ(empty.wait_exit(), 2);
  EXPECT_NE(empty.stderr_text().find("rooms add"), std::string::npos) << empty.stderr_text();

  const CommandResult added = run_relay_command({"rooms", "add", "solo", "--store", store.string()}, dir.path());
  ASSERT_EQ(added.status, 0) << added.err;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--store", store.string()}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  EXPECT_EQ(publish_status(relay, "solo", added.out.substr(0, 43)), 200);
}

// The limit: a tenth wrong token within a minute from one address locks it
// out (here for 2 s, --guess-lockout); then even the right token gets 429
// with Retry-After, another address is not affected, and after the lockout
// the address is served again.
TEST(RelayGuessing, WrongTokensFromOneAddressAreSlowedThenRefusedForAWhile) {
  ScratchDir dir;
  auto relay = relay_on(dir.path() / "relay.db", dir.path(), {"--guess-lockout", "2"});
  ASSERT_TRUE(relay->started()) << relay->stderr_text();
  const std::string wrong_token = "guess-Wq81-not-the-token";
  const Json wrong = {{"topic", "boot"}, {"token", wrong_token}, {"after", -1}};
  const Json right = {{"topic", "boot"}, {"token", "boot-token"}, {"after", -1}};
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const Reply reply = relay->post("/alerts/poll", wrong);
    EXPECT_EQ(reply.status, 403) << reply;
    EXPECT_EQ(reply.body, BAD_ROOM);
  }
  const HeadedReply locked = request_from("127.0.0.1", relay->port(), "POST", "/alerts/poll", right.dump());
  EXPECT_EQ(locked.status, 429) << locked.head << locked.raw;
  EXPECT_EQ(locked.body, (Json{{"ok", false}, {"error", "尝试次数过多，请稍后再试"}}));
  std::smatch retry;
  ASSERT_TRUE(std::regex_search(locked.head, retry, std::regex("\r\nRetry-After: (\\d+)(\r|$)"))) << locked.head;
  EXPECT_GE(std::stoi(retry[1]), 1);
  EXPECT_LE(std::stoi(retry[1]), 2);
  // Every room path, and the viewer's too, while it lasts.
  EXPECT_EQ(relay->post("/rd/offer", {{"sid", std::string(32, 'a')}, {"view", std::string(32, 'b')},
                                      {"quality", "balance"}, {"offer", description("offer", "v=0")}})
                .status,
            429);
  // 127.0.0.2 is another client.
  EXPECT_EQ(request_from("127.0.0.2", relay->port(), "POST", "/alerts/poll", right.dump()).status, 200);

  EXPECT_TRUE(test_support::wait_until([&] { return relay->post("/alerts/poll", right).status == 200; }, 30s, 100ms))
      << "the lockout did not end";
  const Reply served = relay->post("/alerts/poll", right);
  EXPECT_EQ(served.status, 200) << served;

  EXPECT_EQ(relay->terminate(), 0);
  const std::string log = relay->stderr_text();
  EXPECT_EQ(log.find(wrong_token), std::string::npos);
  // Logged once for the lockout, naming the address.
  std::size_t lines = 0;
  for (std::size_t at = log.find("locked out"); at != std::string::npos; at = log.find("locked out", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("127.0.0.1 locked out for 2 s"), std::string::npos) << log;
}

}  // namespace
}  // namespace relay_test
