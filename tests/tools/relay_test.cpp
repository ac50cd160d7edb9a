// live-relay for real: the built executable on a free loopback port, spoken to
// over HTTP the way the anchor, the detector, the viewer page and the receiver
// speak to it (tools/relay/PROTOCOL.md).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/tools/relay_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace relay_test;

// ---- command line ----------------------------------------------------------

TEST(RelayCommandLine, PrintsTheRealPortItListensOn) {
  // Port 0 asks the system for a free port, so the printed line is the one place to learn which
  // port the relay got.
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok"}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stdout_text() << relay.stderr_text();
  // regex_match must cover the whole of stdout, so one extra line before or after the announcement
  // fails the test, as does a missing newline.
  EXPECT_TRUE(std::regex_match(relay.stdout_text(), std::regex(R"(live-relay listening on http://127\.0\.0\.1:\d+\n)")))
      << relay.stdout_text();
  EXPECT_NE(relay.port(), 0);
  // The poll shows that the printed port is really the one served. With after -1 the relay answers
  // at once, so no wait has to be given.
  const Reply reply = relay.post("/alerts/poll", room_body({{"after", -1}}));
  EXPECT_EQ(reply.status, 200) << reply;
  EXPECT_EQ(relay.terminate(), 0);
}

TEST(RelayCommandLine, RefusesToStartWithoutUsableRooms) {
  ScratchDir dir;
  // Both files are valid JSON and differ from a usable rooms file in one thing: the first is not
  // an object, the second has an empty token. none.json in the table below is deliberately not
  // written.
  write_file(dir.path() / "list.json", R"(["room-e2e", "tok"])");
  write_file(dir.path() / "empty-token.json", R"({"room-e2e": ""})");
  // Each case asks for a free port except the one that tests the port itself, so a busy port
  // cannot be the reason for a refusal. The last four cases name a good room, which leaves the odd
  // option, the port 70000 (above 65535) or the ICE list as the one cause.
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"no room at all", {"--listen", "127.0.0.1:0"}},
      {"a room without a token", {"--listen", "127.0.0.1:0", "--room", "room-e2e"}},
      {"a rooms file that is a list", {"--listen", "127.0.0.1:0", "--rooms", (dir.path() / "list.json").string()}},
      {"a rooms file with an empty token",
       {"--listen", "127.0.0.1:0", "--rooms", (dir.path() / "empty-token.json").string()}},
      {"a rooms file that is not there", {"--listen", "127.0.0.1:0", "--rooms", (dir.path() / "none.json").string()}},
      {"an unknown option", {"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--colour", "red"}},
      {"a port out of range", {"--listen", "127.0.0.1:70000", "--room", "room-e2e:tok"}},
      {"a viewer ICE list that is not JSON", {"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--viewer-ice", "stun:x"}},
      {"a viewer ICE entry without urls",
       {"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--viewer-ice", R"([{"url": "stun:127.0.0.1:3478"}])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayProcess relay(c.args, dir.path());
    // A refusal must come before the announcement: a caller that waits for the listening line on
    // stdout must not see one from a relay that is about to exit.
    EXPECT_FALSE(relay.started());
    EXPECT_EQ(relay.stdout_text(), "");
    const int code = relay.wait_exit();
    // The exit code must be positive and stderr must say something. The wording is left open, so
    // messages can change without touching this test.
    EXPECT_GT(code, 0) << relay.stderr_text();
    EXPECT_NE(relay.stderr_text(), "");
  }
}

TEST(RelayCommandLine, RoomsFileGivesTheRooms) {
  ScratchDir dir;
  write_file(dir.path() / "rooms.json", R"({"alpha": "alpha-token", "beta": "beta-token"})");
  RelayProcess relay({"--listen", "127.0.0.1:0", "--rooms", (dir.path() / "rooms.json").string()}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  // With after -1 and wait 0 the polls come back at once, so the four checks below test just the
  // room lookup.
  const Json query = {{"after", -1}, {"wait", 0}};
  EXPECT_EQ(relay.post("/alerts/poll", room_body("alpha", "alpha-token", query)).status, 200);
  EXPECT_EQ(relay.post("/alerts/poll", room_body("beta", "beta-token", query)).status, 200);
  // alpha's token is valid, but not for beta: a token counts together with its topic. The line
  // after shows that the room the other tests use is unknown here, so the file's rooms are the
  // whole set.
  EXPECT_EQ(relay.post("/alerts/poll", room_body("beta", "alpha-token", query)).body, BAD_ROOM);
  EXPECT_EQ(relay.post("/alerts/poll", room_body(ROOM, TOKEN, query)).body, BAD_ROOM);
}

// The inode of every socket the process holds.
std::set<std::string> socket_inodes(pid_t pid) {
  // Each entry of /proc/<pid>/fd is a link, and for a socket its target reads like
  // "socket:[12345]". substr(8, size - 9) drops the 8 characters up to the bracket and the closing
  // one: of 14 characters, 14 - 9 = 5 are kept, "12345".
  std::set<std::string> inodes;
  // With an error code, a directory that cannot be opened gives an empty set instead of an
  // exception, and a descriptor closed between listing and reading gives an empty target that
  // fails the prefix test. The caller therefore has to check that the set is not empty.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Local addresses ("0100007F:223D" is 127.0.0.1:8765) of listening sockets with those inodes.
std::vector<std::string> listening_addresses(const std::string& table, const std::set<std::string>& inodes) {
  // A table that cannot be opened gives an empty list, the same result as a table without a match.
  std::vector<std::string> found;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The columns are separated by spaces, and the inode is the tenth. Those between state and
    // inode are read just to get past them.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN in the kernel's hexadecimal numbering. The table covers the sockets of
    // the whole network namespace, so the inode is what ties a row to the relay's own process.
    if (state == "0A" && inodes.contains(inode)) found.push_back(local);
  }
  return found;
}

TEST(RelayCommandLine, ListensOnLoopbackPort8765ByDefault) {
  {
    // Only when the default port is free here; a relay for development may
    // well be running on this machine.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The probe binds the same address and port that the relay is expected to take by default, so
    // a failed bind here means the relay could not start either.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    // The skip leaves the test from inside this block, after the probe is closed. The probe was
    // bound but not listened on or connected, so closing it frees the port for the relay.
    if (!free) GTEST_SKIP() << "port 8765 is in use";
  }
  ScratchDir dir;
  // Without --listen the relay has to choose its own address, which is what is tested here.
  RelayProcess relay({"--room", "room-e2e:tok"}, dir.path());
  // Another process can take the port between the closing of the probe and the relay's own bind.
  // That one failure is a skip; a start that fails for another reason still fails the test at the
  // assertion below.
  if (!relay.started() && relay.stderr_text().find("already in use") != std::string::npos) {
    GTEST_SKIP() << "port 8765 was taken meanwhile";
  }
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  EXPECT_EQ(relay.stdout_text(), "live-relay listening on http://127.0.0.1:8765\n");
  // The printed address is the relay's own word, so the kernel's tables are asked as well. An
  // empty set would make the tcp6 check below pass without proving anything, hence the assertion
  // on it.
  const auto inodes = socket_inodes(relay.pid());
  ASSERT_FALSE(inodes.empty());
  // Comparing with a list of one also rules out a second listener. A relay bound to all interfaces
  // would show 00000000:223D here, and one listening on IPv6 would show up in the tcp6 table.
  EXPECT_EQ(listening_addresses("/proc/net/tcp", inodes), std::vector<std::string>{"0100007F:223D"});
  EXPECT_TRUE(listening_addresses("/proc/net/tcp6", inodes).empty());
  EXPECT_EQ(relay.terminate(), 0);
}

TEST(RelayCommandLine, SigtermEndsHeldRequestsAndExitsCleanly) {
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok"}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  // A detector counts as online once it has polled. This poll with wait 0 comes first because
  // /rd/start would otherwise answer that pc-1 is not online, and there would be no session to
  // offer to.
  ASSERT_EQ(relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 0}})).status, 200);
  const Reply started = relay.post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  // Three kinds of held request: each would hold its worker 15–25 s more.
  std::vector<std::future<Reply>> held;
  // None of the three has anything to be answered with: the feed is empty, pc-2 has no events, and
  // no detector answers the offer. The clients would wait 60 s, longer than the relay holds a
  // request, so it is not the clients that end the wait.
  held.push_back(std::async(std::launch::async, [&] {
    return relay.post("/alerts/poll", room_body({{"after", 0}, {"wait", 25}}), 60s);
  }));
  held.push_back(std::async(std::launch::async, [&] {
    return relay.post("/detector/poll", room_body({{"machine", "pc-2"}, {"wait", 25}}), 60s);
  }));
  held.push_back(std::async(std::launch::async, [&] {
    return relay.post("/rd/offer",
                      {{"sid", started.body["sid"]}, {"view", started.body["view_token"]}, {"quality", "clear"},
                       {"offer", description("offer", "v=0\r\n")}},
                      60s);
  }));
  // The signal must come after the relay holds the three requests. Sent earlier, it could meet an
  // idle relay, and a clean exit would say nothing about held ones.
  ASSERT_TRUE(relay.wait_held(3)) << "the relay does not hold the three requests";
  // 12 s is less than the shortest of the holds, the offer's default 15 s, so the relay cannot
  // pass by simply letting its requests run out.
  EXPECT_EQ(relay.terminate(12s), 0) << relay.stderr_text();
  // What the clients received is not compared, since a request cut off by the shutdown may end
  // with or without a reply. It matters that none is left hanging.
  for (auto& request : held) EXPECT_EQ(request.wait_for(10s), std::future_status::ready);
}

// ---- rooms and requests ------------------------------------------------------

// Forty-two wrong tokens from one address: past the guessing limit, which
// has tests of its own (relay_rooms_test.cpp); here it is off.
class RelayRefusals : public RelayTest {
 protected:
  void SetUp() override { start({"--verbose", "--guess-limit", "0"}); }
};

TEST_F(RelayRefusals, EveryRoomPathRefusesAWrongRoomOrToken) {
  // right_status is what the same fields give once the room is accepted. /detector/answer gives
  // 404 because no session has that sid, and /rd/stop gives 200 for the same sid since it reports
  // a missing session in the body. None is 403, so a 403 can be put down to the room check.
  const struct {
    const char* path;
    Json fields;
    int right_status;  // the same request with the right room and token
  } paths[] = {
      {"/rd/start", {{"machine", "pc-1"}, {"kind", "detector"}}, 200},
      {"/rd/stop", {{"sid", "0123456789abcdef0123456789abcdef"}}, 200},
      {"/detector/poll", {{"machine", "pc-1"}, {"wait", 0}}, 200},
      {"/detector/answer",
       {{"machine", "pc-1"}, {"sid", "0123456789abcdef0123456789abcdef"}, {"answer", description("answer", "v=0")}},
       404},
      {"/alerts/publish", {{"alert", alert("pc-1", 5, "hello")}}, 200},
      {"/alerts/poll", {{"after", -1}, {"wait", 0}}, 200},
  };
  // The cases cover a token that differs, one that is a mere prefix ("to" of "tok"), one valid
  // elsewhere, missing fields and a wrong type. A missing topic or a numeric token counts as a
  // wrong room here, not as a malformed request.
  const struct {
    const char* what;
    Json room;
  } rooms[] = {
      {"a wrong token", {{"topic", ROOM}, {"token", "tok-wrong"}}},
      {"a token that only starts right", {{"topic", ROOM}, {"token", "to"}}},
      {"the token of another room", {{"topic", ROOM}, {"token", OTHER_TOKEN}}},
      {"an unknown topic", {{"topic", "room-none"}, {"token", TOKEN}}},
      {"no topic", {{"token", TOKEN}}},
      {"no token", {{"topic", ROOM}}},
      {"a token that is not a text", {{"topic", ROOM}, {"token", 123}}},
  };
  for (const auto& p : paths) {
    for (const auto& r : rooms) {
      SCOPED_TRACE(std::string(p.path) + " with " + r.what);
      // The room's fields come first and the path's are merged in. No path lists topic or token
      // among its own fields, so the merge cannot repair a wrong room.
      Json body = r.room;
      body.update(p.fields);
      const Reply reply = post(p.path, body);
      EXPECT_EQ(reply.status, 403) << reply;
      // The body is the same for each case, so a caller cannot tell an unknown topic from a wrong
      // token.
      EXPECT_EQ(reply.body, BAD_ROOM);
      EXPECT_NE(reply.content_type.find("application/json"), std::string::npos);
    }
    SCOPED_TRACE(std::string(p.path) + " with the right room");
    // The counter-check: the same fields with the right room get past the room check. Without it,
    // a relay that refused everything would pass the loop above.
    EXPECT_EQ(post(p.path, room_body(p.fields)).status, p.right_status);
  }
}

TEST_F(RelayTest, MalformedRequestsGet400) {
  // A well-formed description of type offer. It fills the offer field where another field is the
  // wrong one, and it serves as the wrong type in a /detector/answer case.
  const Json offer = description("offer", "v=0");
  // The bodies are ready-made text because some are not JSON or not an object. The others have one
  // thing wrong: a field missing, of the wrong type (the text "5" is not taken as a number, nor
  // 1.5 as a sequence), or outside its known values, like the quality "best".
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/rd/start", "not json"},
      {"/rd/start", ""},
      {"/rd/start", R"([{"topic": "room-e2e", "token": "tok"}])"},
      {"/rd/start", room_body({{"kind", "detector"}}).dump()},
      {"/rd/start", room_body({{"machine", "pc-1"}}).dump()},
      {"/rd/start", room_body({{"machine", "pc-1"}, {"kind", "viewer"}}).dump()},
      {"/rd/start", room_body({{"machine", 7}, {"kind", "detector"}}).dump()},
      {"/rd/stop", room_body({}).dump()},
      {"/detector/poll", room_body({{"machine", "pc-1"}, {"wait", "5"}}).dump()},
      {"/detector/poll", room_body({{"wait", 0}}).dump()},
      {"/detector/answer", room_body({{"machine", "pc-1"}, {"sid", "x"}, {"answer", "v=0"}}).dump()},
      {"/detector/answer", room_body({{"machine", "pc-1"}, {"sid", "x"}, {"answer", offer}}).dump()},
      {"/rd/offer", Json{{"sid", "x"}, {"view", "y"}, {"quality", "balance"}}.dump()},
      {"/rd/offer", Json{{"sid", "x"}, {"view", "y"}, {"quality", "best"}, {"offer", offer}}.dump()},
      {"/rd/offer", Json{{"view", "y"}, {"quality", "balance"}, {"offer", offer}}.dump()},
      {"/rd/offer", Json{{"sid", "x"}, {"view", "y"}, {"quality", "clear"}, {"offer", {{"type", "offer"}}}}.dump()},
      {"/alerts/publish", room_body({{"alert", "hello"}}).dump()},
      {"/alerts/publish", room_body({}).dump()},
      {"/alerts/poll", room_body({{"after", 1.5}}).dump()},
      {"/alerts/poll", room_body({{"after", "3"}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const Reply reply = relay_->post_raw(c.path, c.body);
    // Several cases use the sids and view tokens "x" and "y", which belong to no session. That
    // they get 400, not 403 or 404, shows that the shape of a request is judged before the session
    // is looked up.
    EXPECT_EQ(reply.status, 400) << reply;
    EXPECT_EQ(reply.body, MALFORMED);
  }
}

TEST_F(RelayTest, UnknownPathsGet404Json) {
  // /rd/start is served for POST, so asking for it with GET counts as an unknown path and gives
  // 404. /index.html is not another name for the bare address, which does have a page.
  for (const Reply& reply : {relay_->get("/nothing-here"), relay_->post_raw("/rd/nothing", "{}"),
                             relay_->get("/rd/start"), relay_->get("/index.html")}) {
    EXPECT_EQ(reply.status, 404) << reply;
    // The default is the opposite of what is expected, so a reply without an "ok" field fails the
    // check instead of passing by accident. The other checks of this form work the same way.
    EXPECT_EQ(reply.body.value("ok", true), false) << reply;
    EXPECT_TRUE(reply.body.contains("error") && reply.body["error"].is_string()) << reply;
    EXPECT_NE(reply.content_type.find("application/json"), std::string::npos) << reply.content_type;
  }
}

TEST_F(RelayTest, BodiesUpTo64KiBAreTakenAndLargerOnesGet413) {
  // The limit is on the whole body, so the message is sized to fill what head and tail leave:
  // 65536 - 54 - 3 = 65479 letters. The asserts on the total size catch an edit to head or tail
  // that breaks the sum.
  const std::string head = R"({"topic":"room-e2e","token":"tok","alert":{"message":")";
  const std::string tail = R"("}})";
  const std::size_t limit = 64 * 1024;
  const std::string largest = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(largest.size(), limit);

  const Reply taken = relay_->post_raw("/alerts/publish", largest);
  EXPECT_EQ(taken.status, 200) << taken.raw.substr(0, 200);
  // Sequence numbers are counted per room from 1, and this is the room's first alert.
  EXPECT_EQ(taken.body, (Json{{"ok", true}, {"seq", 1}}));

  const std::string too_large = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(too_large.size(), limit + 1);
  // The body fits /alerts/publish but lacks what /rd/start and /rd/offer need. Those two still
  // give 413 and not 400, so size is judged before content.
  for (const char* path : {"/alerts/publish", "/rd/start", "/rd/offer"}) {
    SCOPED_TRACE(path);
    const Reply refused = relay_->post_raw(path, too_large);
    EXPECT_EQ(refused.status, 413) << refused.raw.substr(0, 200);
    EXPECT_EQ(refused.body.value("ok", true), false) << refused.raw.substr(0, 200);
    EXPECT_TRUE(refused.body.contains("error") && refused.body["error"].is_string());
  }
  // The refused ones left nothing behind.
  const Reply polled = post("/alerts/poll", room_body({{"after", 0}, {"wait", 0}}));
  // One alert of the full message length shows that the large body was stored uncut. A "last" of 1
  // shows that the refused bodies used up no sequence number either.
  ASSERT_EQ(polled.body["alerts"].size(), 1u) << polled.raw.substr(0, 200);
  EXPECT_EQ(polled.body["alerts"][0]["alert"]["message"].get<std::string>().size(),
            limit - head.size() - tail.size());
  EXPECT_EQ(polled.body["last"], 1);
}

TEST_F(RelayTest, RecordHoldsTheExactBodiesOfSessionRequests) {
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"/rd/start", "{ \"topic\" : \"room-e2e\",\n  \"machine\":\"主播-1\", \"token\":\"tok\", \"kind\":\"detector\" }"},
      {"/rd/start", "{not json"},
      {"/rd/stop", R"({"sid":"0123456789abcdef0123456789abcdef","topic":"room-e2e","token":"tok","x":"\u00e9\n"})"},
      {"/rd/offer",
       R"({"sid":"ffff","view":"eeee","quality":"balance",)"
       R"("offer":{"type":"offer","sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"}})"},
  };
  for (const auto& [path, body] : sent) relay_->post_raw(path, body);
  // Not session requests: not recorded.
  publish(alert("pc-1", 3, "not recorded"));
  detector_online("pc-1");

  // The record has one JSON object per line. Line breaks inside a body are escaped by JSON, so
  // reading line by line cannot split an entry.
  std::istringstream lines(read_file(record_));
  std::vector<std::pair<std::string, std::string>> recorded;
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, a line that does not parse becomes a discarded value. That is
    // not an object, so the assertion below prints the line instead of the test ending in an
    // exception.
    const Json entry = Json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    // Exactly path and body: a further field, such as a time, would change the record format and
    // fails here.
    ASSERT_EQ(entry.size(), 2u) << line;
    ASSERT_TRUE(entry["path"].is_string() && entry["body"].is_string()) << line;
    recorded.emplace_back(entry["path"].get<std::string>(), entry["body"].get<std::string>());
  }
  // The comparison covers order and number as well as text, so an entry for the alert or the
  // detector poll above would show up as an extra one.
  EXPECT_EQ(recorded, sent);
}

// ---- sessions ------------------------------------------------------------------

TEST_F(RelayTest, StartGrantsASessionWhileTheDetectorIsOnline) {
  detector_online("pc-1");
  const Reply first = post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(first.status, 200) << first;
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_TRUE(is_hex32(first.body["sid"])) << first;
  EXPECT_TRUE(is_hex32(first.body["view_token"])) << first;
  EXPECT_NE(first.body["sid"], first.body["view_token"]);

  // A second start for the same machine gets a session of its own, with a new sid and a new view
  // token, and does not have to wait for the first to end.
  const Reply second = post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(second.body.value("ok", false), true) << second;
  EXPECT_NE(second.body["sid"], first.body["sid"]);
  EXPECT_NE(second.body["view_token"], first.body["view_token"]);
}

TEST_F(RelayTest, StartReportsAMachineThatIsNotOnline) {
  detector_online("pc-1");
  // pc-2 is really online, but in the other room. Presence has to be kept by room and machine
  // together, or the second case below would be granted a session.
  ASSERT_EQ(poll_detector("pc-2", 0, OTHER_ROOM, OTHER_TOKEN).status, 200);
  const struct {
    const char* what;
    const char* machine;
  } cases[] = {
      {"never polled", "pc-9"},
      {"polled, but in another room", "pc-2"},
      {"a name that only starts like an online one", "pc-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = post("/rd/start", room_body({{"machine", c.machine}, {"kind", "detector"}}));
    // An offline machine is an ordinary result: the status is 200, and the failure is told by "ok"
    // and by a text that names the machine asked for.
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(reply.body, (Json{{"ok", false}, {"error", std::string("设备 ") + c.machine + " 不在线"}}));
  }
}

TEST_F(RelayTest, OfferReachesTheDetectorAndItsAnswerComesBackToTheViewer) {
  // pc-2 is online too, so that the check further down can show that the offer goes to one machine
  // and not to the whole room.
  detector_online("pc-1");
  detector_online("pc-2");
  const Session session = start_session("pc-1");
  ASSERT_FALSE(session.sid.empty());

  // The detector is already waiting when the offer comes (the relay holds
  // its poll), and the offer wakes it: the client gives up after 10 s, half
  // the 20 s the poll may be held.
  auto polled = std::async(std::launch::async, [&] { return poll_detector("pc-1", 20, ROOM, TOKEN, 10s); });
  // Waiting for this log line fixes the order: the poll is held before the offer is sent. Without
  // it the offer could arrive first and lie in the queue, and the poll would return at once
  // without having been woken. The log writes the 20 s as 20000 ms, and a change to its wording
  // has to be made here too.
  ASSERT_TRUE(relay_->log_shows("/detector/poll topic=room-e2e machine=pc-1: held up to 20000 ms"))
      << relay_->stderr_text();
  const std::string offer_sdp = "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  auto viewer = offer_async(session, offer_sdp, "clear");
  // The count of one held poll in the log confirms that the offer met a waiting detector. The
  // viewer's request is itself held from here until the answer arrives.
  EXPECT_TRUE(relay_->log_shows("/rd/offer sid=" + session.sid + " quality=clear: offer queued, 1 poll(s) of its "
                                "detector held"))
      << relay_->stderr_text();

  const Reply events = polled.get();
  ASSERT_EQ(events.status, 200) << events;
  const Json expected_event = {
      {"type", "offer"}, {"sid", session.sid}, {"quality", "clear"}, {"offer", description("offer", offer_sdp)}};
  // The whole body is compared, so the event carries these four fields and nothing else; the view
  // token is not passed on to the detector.
  EXPECT_EQ(events.body, (Json{{"ok", true}, {"events", Json::array({expected_event})}}));
  // The other machine of the room does not see it.
  EXPECT_EQ(poll_detector("pc-2", 0).body["events"], Json::array());

  const std::string answer_sdp = "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\n";
  const Reply answered = answer("pc-1", session.sid, answer_sdp);
  EXPECT_EQ(answered.status, 200) << answered;
  EXPECT_EQ(answered.body, OK);

  // This get() has to come after the answer. Called earlier, it would block the test until the
  // relay gave up on the offer.
  const Reply reply = viewer.get();
  EXPECT_EQ(reply.status, 200) << reply;
  EXPECT_EQ(reply.body, (Json{{"ok", true}, {"answer", description("answer", answer_sdp)}}));

  // Answered once; nothing waits any more.
  const Reply again = answer("pc-1", session.sid, answer_sdp);
  // The answer was used up by the viewer it released. The session goes on, but a second answer has
  // no request to go to and gets the same 404 as an unknown sid.
  EXPECT_EQ(again.status, 404) << again;
  EXPECT_EQ(again.body, NOTHING_WAITING);
}

TEST_F(RelayTest, AnswerFromAnotherMachineOrRoomIsForbidden) {
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  auto viewer = offer_async(session, "v=0\r\nfirst\r\n");
  // Receiving the event proves that the offer, sent from another thread, has reached the relay.
  // The answers below would otherwise race with it and could get 404 for lack of a waiting offer.
  ASSERT_EQ(poll_detector("pc-1", 10).body["events"].size(), 1u);

  // A known sid from the wrong machine is 403, while a sid that nothing waits for is 404. pc-2 has
  // not polled in this test, yet it is judged by its name against the session's machine.
  const Reply other_machine = answer("pc-2", session.sid, "v=0");
  EXPECT_EQ(other_machine.status, 403) << other_machine;
  EXPECT_EQ(other_machine.body.value("ok", true), false);
  // The other room's token is valid for that room, so the request passes the room check and is
  // refused because the session belongs elsewhere.
  const Reply other_room = answer("pc-1", session.sid, "v=0", OTHER_ROOM, OTHER_TOKEN);
  EXPECT_EQ(other_room.status, 403) << other_room;
  EXPECT_EQ(other_room.body.value("ok", true), false);
  const Reply unknown = answer("pc-1", "0123456789abcdef0123456789abcdef", "v=0");
  EXPECT_EQ(unknown.status, 404) << unknown;
  EXPECT_EQ(unknown.body, NOTHING_WAITING);

  // The refused answers did not reach the viewer; the right one does.
  EXPECT_EQ(answer("pc-1", session.sid, "v=0\r\nright\r\n").body, OK);
  // The refused answers carried a different text, so the exact body shows which answer got
  // through.
  EXPECT_EQ(viewer.get().body, (Json{{"ok", true}, {"answer", description("answer", "v=0\r\nright\r\n")}}));
}

TEST_F(RelayTest, OfferWithAWrongSidOrViewTokenIsForbidden) {
  detector_online("pc-1");
  const Session one = start_session("pc-1");
  const Session two = start_session("pc-1");
  // One hex digit is replaced by another so that the token surely differs but keeps its length and
  // alphabet: "3f.." becomes "af..", and "a0.." becomes "b0..".
  std::string changed = one.view;
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  // Except in the first case the sid is a live one, so the view token alone decides. A token has
  // 32 digits: cutting to 31 and adding a 33rd catch a comparison that stops at the shorter text.
  const struct {
    const char* what;
    std::string sid;
    std::string view;
  } cases[] = {
      {"an unknown sid", "0123456789abcdef0123456789abcdef", one.view},
      {"the view token of another session", one.sid, two.view},
      {"a view token with one digit changed", one.sid, changed},
      {"a view token cut short", one.sid, one.view.substr(0, 31)},
      {"a view token too long", one.sid, one.view + "0"},
      {"the sid as view token", one.sid, one.sid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // /rd/offer carries no topic or token; the view token alone proves the right to the session.
    // An unknown sid gets the same body as a wrong view token, so the reply does not tell which
    // sids exist.
    const Reply reply = post("/rd/offer", {{"sid", c.sid}, {"view", c.view}, {"quality", "balance"},
                                           {"offer", description("offer", "v=0")}});
    EXPECT_EQ(reply.status, 403) << reply;
    EXPECT_EQ(reply.body, BAD_SESSION);
  }
  // None of them reached the detector.
  EXPECT_EQ(poll_detector("pc-1", 0).body["events"], Json::array());
}

TEST_F(RelayTest, NewOfferForTheSameSessionReplacesTheWaitingOne) {
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  auto first = offer_async(session, "v=0\r\nfirst\r\n");
  // The first offer is fetched before the second is sent. That makes the order of the two certain
  // and leaves the first page waiting for its answer, not for the detector.
  const Reply got_first = poll_detector("pc-1", 10);
  ASSERT_EQ(got_first.body["events"].size(), 1u) << got_first;
  EXPECT_EQ(got_first.body["events"][0]["offer"]["sdp"], "v=0\r\nfirst\r\n");

  auto second = offer_async(session, "v=0\r\nsecond\r\n", "smooth");
  const Reply got_second = poll_detector("pc-1", 10);
  // Just the new offer comes: an event that a poll has delivered is not delivered again.
  ASSERT_EQ(got_second.body["events"].size(), 1u) << got_second;
  EXPECT_EQ(got_second.body["events"][0]["offer"]["sdp"], "v=0\r\nsecond\r\n");
  EXPECT_EQ(got_second.body["events"][0]["quality"], "smooth");

  // The replaced page gives up; the answer goes to the one that replaced it.
  const Reply replaced = first.get();
  // A replaced page gets the same 504 and body as one whose wait ran out. It is read before the
  // answer is sent, so the answer can go to the second page alone.
  EXPECT_EQ(replaced.status, 504) << replaced;
  EXPECT_EQ(replaced.body, NO_ANSWER);
  EXPECT_EQ(answer("pc-1", session.sid, "v=0\r\nanswer\r\n").body, OK);
  EXPECT_EQ(second.get().body, (Json{{"ok", true}, {"answer", description("answer", "v=0\r\nanswer\r\n")}}));
}

TEST_F(RelayTest, StopTellsTheDetectorAndEndsTheSession) {
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  auto viewer = offer_async(session, "v=0\r\n");
  // The offer has to be taken first. Otherwise the stop could overtake it, and the poll further
  // down would not be sure to find the stop event by itself.
  ASSERT_EQ(poll_detector("pc-1", 10).body["events"].size(), 1u);

  const Reply stopped = post("/rd/stop", room_body({{"sid", session.sid}}));
  EXPECT_EQ(stopped.status, 200) << stopped;
  EXPECT_EQ(stopped.body, OK);

  // The viewer that was waiting learns its session is gone.
  const Reply waiting = viewer.get();
  // 410 tells the page that the session is over, unlike 504, after which the session still exists
  // and a new offer can succeed.
  EXPECT_EQ(waiting.status, 410) << waiting;
  EXPECT_EQ(waiting.body, SESSION_ENDED);

  const Reply events = poll_detector("pc-1", 10);
  // The detector learns of the stop through its next poll. The event names the sid and nothing
  // more.
  EXPECT_EQ(events.body,
            (Json{{"ok", true}, {"events", Json::array({Json{{"type", "stop"}, {"sid", session.sid}}})}}));

  const Reply late_offer =
      post("/rd/offer", {{"sid", session.sid}, {"view", session.view}, {"quality", "balance"},
                         {"offer", description("offer", "v=0")}});
  // Ended, not unknown: the page that held it stops trying.
  EXPECT_EQ(late_offer.status, 410) << late_offer;
  EXPECT_EQ(late_offer.body, SESSION_ENDED);
  // A second stop finds no session, although an offer for the same sid is still told that it
  // ended: the relay remembers ended sids for the page, not for /rd/stop.
  EXPECT_EQ(post("/rd/stop", room_body({{"sid", session.sid}})).body, NO_SUCH_SESSION);
  EXPECT_EQ(answer("pc-1", session.sid, "v=0").status, 404);
}

TEST_F(RelayTest, StopNeedsTheSessionsOwnRoomAndReachesTheDetectorWithoutAnOffer) {
  // No offer is made in this test, so the detector has not heard of the session when the stop
  // arrives, and it is told all the same.
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  // Another room's token proves only that room.
  EXPECT_EQ(post("/rd/stop", room_body(OTHER_ROOM, OTHER_TOKEN, {{"sid", session.sid}})).body, NO_SUCH_SESSION);
  // The refused stop must also leave no event behind, or a stranger's room could make the detector
  // drop a session.
  EXPECT_EQ(poll_detector("pc-1", 0).body["events"], Json::array());

  EXPECT_EQ(post("/rd/stop", room_body({{"sid", session.sid}})).body, OK);
  EXPECT_EQ(poll_detector("pc-1", 10).body["events"], Json::array({Json{{"type", "stop"}, {"sid", session.sid}}}));
}

TEST(RelaySessions, OfferNobodyAnswersGets504) {
  ScratchDir dir;
  // --offer-wait takes fractions of a second. 0.3 s keeps the two expected timeouts short, where
  // the default would cost 15 s each.
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--offer-wait", "0.3"}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  ASSERT_EQ(relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 0}})).status, 200);
  const Reply started = relay.post("/rd/start", room_body({{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  const Json offer = {{"sid", started.body["sid"]}, {"view", started.body["view_token"]}, {"quality", "balance"},
                      {"offer", description("offer", "v=0")}};

  // Once with the detector away, once with the detector taking the offer
  // and never answering.
  const Reply unfetched = relay.post("/rd/offer", offer);
  EXPECT_EQ(unfetched.status, 504) << unfetched;
  EXPECT_EQ(unfetched.body, NO_ANSWER);

  // The same sid and view token are used again: a timeout ends the waiting request, not the
  // session. The poll runs alongside and may wait 10 s, so it can reach the relay before the offer
  // does.
  auto viewer = std::async(std::launch::async, [&] { return relay.post("/rd/offer", offer); });
  const Reply polled = relay.post("/detector/poll", room_body({{"machine", "pc-1"}, {"wait", 10}}), 30s);
  ASSERT_EQ(polled.body["events"].size(), 1u) << polled;
  const Reply unanswered = viewer.get();
  EXPECT_EQ(unanswered.status, 504) << unanswered;
  EXPECT_EQ(unanswered.body, NO_ANSWER);

  // A late answer finds nobody waiting for it.
  const Reply late = relay.post("/detector/answer", room_body({{"machine", "pc-1"}, {"sid", started.body["sid"]},
                                                               {"answer", description("answer", "v=0")}}));
  // With the viewer gone there is nobody to pass the answer to, so the detector gets 404, as it
  // would for a session that does not exist.
  EXPECT_EQ(late.status, 404) << late;
  EXPECT_EQ(late.body, NOTHING_WAITING);
}

// ---- alerts ----------------------------------------------------------------------

TEST_F(RelayTest, AlertsComeOldestFirstAboveTheGivenSequence) {
  const Reply first = post("/alerts/poll", room_body({{"after", -1}}));
  // The default is a null value, so a reply without an epoch fails the check instead of throwing.
  // The epoch is kept because the replies below, the other room's included, must repeat it: it
  // belongs to the running relay, not to one room.
  ASSERT_TRUE(is_hex32(first.body.value("epoch", Json()))) << first;
  const std::string epoch = first.body["epoch"];
  // An empty feed has "last" 0, which a client can send back as "after" to get the first alert,
  // with sequence 1.
  EXPECT_EQ(first.body, alerts_reply(Json::array(), 0, false, epoch));

  const std::vector<Json> alerts = {alert("pc-1", 10, "一"), alert("pc-2", 0, "二"), alert("pc-1", 30, "三")};
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(publish(alerts[i]).body, (Json{{"ok", true}, {"seq", i + 1}}));
  }
  // Builds the reply expected for alerts from the given sequence upwards. Sequences start at 1 and
  // the vector at 0, hence seq - 1: since(3) lists alerts[2] alone, and since(4) lists nothing
  // because 4 > 3. "last" stays 3 even then, as it is the newest sequence of the room and not of
  // the reply.
  auto since = [&](std::size_t first) {
    Json list = Json::array();
    for (std::size_t seq = first; seq <= alerts.size(); ++seq) {
      list.push_back({{"seq", seq}, {"alert", alerts[seq - 1]}});
    }
    return alerts_reply(list, 3, false, epoch);
  };
  const struct {
    const char* what;
    Json query;
    Json expected;
  } cases[] = {
      {"after 0: all", {{"after", 0}, {"wait", 0}}, since(1)},
      {"after 2: the newest", {{"after", 2}, {"wait", 0}}, since(3)},
      {"after the newest, no wait: none", {{"after", 3}, {"wait", 0}}, since(4)},
      // Asked to wait 20 s, but "nothing old" answers at once (the client
      // below gives up after 5 s).
      {"after -1: nothing old", {{"after", -1}, {"wait", 20}}, since(4)},
      {"no after: nothing old", {{"wait", 20}}, since(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = post("/alerts/poll", room_body(c.query), 5s);
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(reply.body, c.expected);
  }
  // Each room has its own feed.
  EXPECT_EQ(post("/alerts/poll", room_body(OTHER_ROOM, OTHER_TOKEN, {{"after", 0}, {"wait", 0}})).body,
            alerts_reply(Json::array(), 0, false, epoch));
}

TEST_F(RelayTest, AlertPollHeldUntilAPublishWakesIt) {
  // The old alert has sequence 1 and the poll asks for what comes after 1, so it has nothing to
  // answer with until the next publish.
  ASSERT_EQ(publish(alert("pc-1", 1, "old")).body["seq"], 1);
  // The client gives up after 10 s, half the 20 s the poll may be held: only
  // a wake by the publish answers it in time.
  auto waiting = std::async(std::launch::async, [&] {
    return post("/alerts/poll", room_body({{"after", 1}, {"wait", 20}}), 10s);
  });
  // The publish must come after the poll is held; sent earlier, the alert would already be there
  // and the poll would be answered without a wake.
  ASSERT_TRUE(relay_->wait_held(1)) << "the poll is not held";
  const Json fresh = alert("pc-3", 15, "new");
  ASSERT_EQ(publish(fresh).body["seq"], 2);
  const Reply reply = waiting.get();
  EXPECT_EQ(reply.status, 200) << reply;
  ASSERT_TRUE(is_hex32(reply.body.value("epoch", Json()))) << reply;
  // No earlier reply has given the epoch in this test, so it is taken from the reply itself once
  // its form is checked. The comparison then covers the other fields.
  EXPECT_EQ(reply.body,
            alerts_reply(Json::array({Json{{"seq", 2}, {"alert", fresh}}}), 2, false, reply.body["epoch"]));
}

// A thousand publishes, each synced to the disk before its answer, would
// take most of a minute on a slow disk: here the store is SQLite in memory
// (the same queries, no sync). What a kill leaves on disk is
// relay_store_test.cpp's.
class RelayMemoryStore : public RelayTest {
 protected:
  void SetUp() override { start({"--verbose", "--store", ":memory:"}); }
};

TEST_F(RelayMemoryStore, KeepsTheLast1000AlertsOfARoom) {
  // One connection serves the 1005 publishes, which saves a new connect for each. Without Nagle's
  // delay, the small writes do not wait for acknowledgements.
  httplib::Client client("127.0.0.1", relay_->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // The room starts empty, so alert i gets sequence i. The same i goes in as the countdown, which
  // lets the check at the end match contents with sequences.
  for (int i = 1; i <= 1005; ++i) {
    auto result = client.Post("/alerts/publish", room_body({{"alert", alert("pc-1", i, "n")}}).dump(),
                              "application/json");
    // The result is empty when the connection fails, so it is tested before its status is read.
    ASSERT_TRUE(result && result->status == 200) << i;
  }
  // A reply carries at most 100: the whole ring comes in pages, each going
  // on from the last seq of the one before, until "more" is false.
  Json kept = Json::array();
  std::int64_t after = 0;
  // 1000 alerts at no more than 100 a page need at least ten pages. The bound of 20 ends the test
  // if "more" stayed true for ever. Starting after 0 also shows that asking from before the oldest
  // kept alert is no error.
  for (int page = 0; page < 20; ++page) {
    const Reply reply = post("/alerts/poll", room_body({{"after", after}, {"wait", 0}}));
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 200);
    // An empty page would not move "after" forward, and on the first round kept.back() would have
    // nothing to return.
    ASSERT_FALSE(reply.body["alerts"].empty());
    EXPECT_LE(reply.body["alerts"].size(), 100u);
    // "last" is the newest sequence of the room on each page, not the end of the page. Going on
    // from it would skip alerts, which is why "after" is taken from the last item received.
    EXPECT_EQ(reply.body["last"], 1005);
    for (const auto& item : reply.body["alerts"]) kept.push_back(item);
    after = kept.back()["seq"];
    if (!reply.body["more"].get<bool>()) break;
  }
  ASSERT_EQ(kept.size(), 1000u);
  // Of 1005 alerts the first five are dropped, so kept[0] has sequence 0 + 6 and kept[999] has 999
  // + 6 = 1005. Checking each one also rules out gaps and repeats between pages.
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i]["seq"], i + 6) << i;
  EXPECT_EQ(kept.front()["alert"]["countdown"], 6);
  EXPECT_EQ(kept.back()["seq"], 1005);
}

// ---- the viewer page and the logs ----------------------------------------------

// The relay's bare address in a browser: a page saying it runs, with counts
// and nothing that names a room, a machine or a token.
TEST_F(RelayTest, TheBareAddressShowsAStatusPage) {
  const Reply page = relay_->get("/");
  EXPECT_EQ(page.status, 200) << page;
  EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
  EXPECT_NE(page.raw.find("中继服务器运行中"), std::string::npos) << page.raw;
  // The two rooms are the ones whose names and tokens must not appear below. The count is part of
  // the page; their names are not.
  EXPECT_NE(page.raw.find("房间: 2 个"), std::string::npos) << page.raw;
  EXPECT_NE(page.raw.find("进行中的远程会话: 0 个"), std::string::npos) << page.raw;
  EXPECT_EQ(page.raw.find(relay_test::ROOM), std::string::npos);
  for (const char* secret : {relay_test::TOKEN, relay_test::OTHER_ROOM, relay_test::OTHER_TOKEN}) {
    EXPECT_EQ(page.raw.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RelayTest, ServesTheViewerPageBesideTheExecutable) {
  // The query is what a real viewer link carries. The page expected below holds no trace of it, so
  // the relay does not write these values into the page.
  const Reply page = relay_->get("/rd.html?sid=0123&view=abcd&name=pc-1&quality=balance&auto=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
  // As it is, but with the relay's STUN/TURN list (here none) and its
  // offer wait (the default 15 s) in their slots.
  std::string expected = read_file(LIVE_RELAY_PAGE_SOURCE);
  const std::string slot = "/*relay-ice*/null";
  // replace() throws when given a position that was not found. The assertion turns a slot renamed
  // in the page's source into a readable failure.
  ASSERT_NE(expected.find(slot), std::string::npos);
  expected.replace(expected.find(slot), slot.size(), "/*relay-ice*/[]");
  // This slot needs no replacing: the source already holds 15000, the value that the default wait
  // of 15 s gives. The assertion keeps source and default in step.
  const std::string wait_slot = "/*relay-offer-wait-ms*/15000";
  ASSERT_NE(expected.find(wait_slot), std::string::npos);
  EXPECT_EQ(page.raw, expected);
}

TEST(RelayPage, ThePageKnowsHowLongAnOfferWaits) {
  ScratchDir dir;
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--offer-wait", "40"}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const Reply page = relay.get("/rd.html?sid=0123&view=abcd&name=pc-1&quality=balance&auto=1");
  // The option is in seconds and the page's constant in milliseconds: 40 becomes 40000. The whole
  // statement is matched, so the constant's name in the page is fixed here as well.
  EXPECT_NE(page.raw.find("const RELAY_OFFER_WAIT_MS = /*relay-offer-wait-ms*/40000;"), std::string::npos);
}

TEST(RelayPage, ViewerPagesGetTheRelaysIceList) {
  ScratchDir dir;
  // The list has "urls" once as a text and once as an array, and a credential with characters that
  // would end a script element if written as they are.
  const std::string ice = R"([{"urls": "stun:127.0.0.1:3478"}, {"urls": ["turn:127.0.0.1:3479"], "username": "u", "credential": "c</script><b>&"}])";
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--viewer-ice", ice}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const Reply config = relay.get("/rd/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body["ok"], true) << config;
  EXPECT_EQ(config.body["ice"], nlohmann::json::parse(ice));
  // The page carries the same list in its script, where no text of it can
  // end the script element.
  const Reply page = relay.get("/rd.html?sid=0123&view=abcd&name=pc-1&quality=balance&auto=1");
  const std::string slot = "const RELAY_ICE = /*relay-ice*/";
  const auto at = page.raw.find(slot);
  ASSERT_NE(at, std::string::npos) << page.raw;
  // Takes the text between the slot and the next ";\n". find() returns a position in the whole
  // page, so the start and the slot's length are taken off to get a length.
  const std::string written = page.raw.substr(at + slot.size(), page.raw.find(";\n", at) - at - slot.size());
  EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(ice)) << written;
  EXPECT_EQ(written.find_first_of("<>&"), std::string::npos) << written;

  // A second relay without the option runs beside the first; both asked for port 0, so they do not
  // collide. No option means an empty list and not a missing field.
  RelayProcess plain({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok"}, dir.path());
  ASSERT_TRUE(plain.started()) << plain.stderr_text();
  EXPECT_EQ(plain.get("/rd/config").body["ice"], nlohmann::json::array());  // host candidates only
}

TEST(RelayPage, PageOptionServesThatFile) {
  ScratchDir dir;
  // The text has neither of the slots, so the relay has nothing to fill in and must send it byte
  // for byte.
  const std::string text = "<!doctype html><title>another page</title>\n";
  write_file(dir.path() / "page.html", text);
  RelayProcess relay(
      {"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--page", (dir.path() / "page.html").string()}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const Reply page = relay.get("/rd.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
  EXPECT_EQ(page.raw, text);

  // The file is removed while the relay runs. The 404 that follows shows that the page is read for
  // each request and not kept from the start, and that a missing page is answered with JSON like
  // other errors.
  fs::remove(dir.path() / "page.html");
  const Reply missing = relay.get("/rd.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.value("ok", true), false) << missing;
}

TEST(RelayLogs, NeverNameATokenOrAViewToken) {
  ScratchDir dir;
  // The secrets are long and unusual on purpose. A short token such as "tok" would be found inside
  // the word "token" in an innocent log line.
  const std::string room_token = "Zk29-room-token-x81";
  const std::string wrong_token = "wrong-token-Q7v2";
  const std::string wrong_view = "bad-view-token-3c9d";
  // Its debug records too.
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-secret:" + room_token, "--verbose"}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  // Builds a request for this test's own room. The token is a parameter so that the same helper
  // makes the right and the wrong requests.
  const auto body = [&](const std::string& token, Json fields) {
    Json b = {{"topic", "room-secret"}, {"token", token}};
    b.update(fields);
    return b;
  };

  ASSERT_EQ(relay.post("/detector/poll", body(room_token, {{"machine", "pc-1"}, {"wait", 0}})).status, 200);
  const Reply started = relay.post("/rd/start", body(room_token, {{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  const std::string sid = started.body["sid"];
  const std::string view = started.body["view_token"];

  // From here the test walks through a whole session and then the refusals, so that the log lines
  // of success and of failure are both written before the log is searched.
  auto viewer = std::async(std::launch::async, [&] {
    return relay.post("/rd/offer", {{"sid", sid}, {"view", view}, {"quality", "clear"},
                                    {"offer", description("offer", "v=0")}});
  });
  ASSERT_EQ(relay.post("/detector/poll", body(room_token, {{"machine", "pc-1"}, {"wait", 10}}), 30s)
                .body["events"].size(),
            1u);
  EXPECT_EQ(relay.post("/detector/answer", body(room_token, {{"machine", "pc-1"}, {"sid", sid},
                                                             {"answer", description("answer", "v=0")}}))
                .body,
            OK);
  EXPECT_EQ(viewer.get().status, 200);
  EXPECT_EQ(relay.post("/rd/offer", {{"sid", sid}, {"view", wrong_view}, {"quality", "clear"},
                                     {"offer", description("offer", "v=0")}})
                .status,
            403);
  // These fields do not fit each path: /alerts/publish has no alert here and /rd/stop no sid. The
  // answer is still 403 and not 400, because the room is checked before the other fields.
  for (const char* path : {"/rd/start", "/rd/stop", "/detector/poll", "/alerts/publish", "/alerts/poll"}) {
    EXPECT_EQ(relay.post(path, body(wrong_token, {{"machine", "pc-1"}, {"wait", 0}})).status, 403) << path;
  }
  EXPECT_EQ(relay.post("/alerts/publish", body(room_token, {{"alert", alert("pc-1", 1, "x")}})).status, 200);
  EXPECT_EQ(relay.post("/rd/stop", body(room_token, {{"sid", sid}})).body, OK);
  // The relay is ended before its log is read, so that the lines written during shutdown are
  // searched too.
  EXPECT_EQ(relay.terminate(), 0);

  const std::string log = relay.stderr_text();
  // The log does speak of the session; it just never names a secret.
  EXPECT_NE(log.find(sid), std::string::npos) << log;
  // The wrong values are searched for as well as the right ones: a mistyped token may be close to
  // a real one. The sid may appear, since without the view token or the room's token it opens
  // nothing.
  for (const std::string& secret : {room_token, view, wrong_token, wrong_view}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
  EXPECT_EQ(relay.stdout_text().find(room_token), std::string::npos);
}

}  // namespace
