// live-relay --config FILE: `name = value` lines for every command-line
// flag, checked through the relay itself (what it starts with, what it
// refuses and how it says so).
#include <gtest/gtest.h>

#include "tests/tools/relay_process.h"

namespace {

using namespace relay_test;

struct RefusedCase {
  const char* what;
  const char* file;
  const char* message;  // on stderr, after "live-relay: "
};

// The file is written as `relay.conf` in the test's directory; messages
// name it and the line.
const RefusedCase REFUSED[] = {
    {"an unknown key", "# the relay\nroom = room-e2e:tok\ncolour = blue\n", "relay.conf line 3: unknown key colour"},
    {"a key with its dashes", "--room = room-e2e:tok\n", "relay.conf line 1: expected name = value"},
    {"a line without =", "room room-e2e:tok\n", "relay.conf line 1: expected name = value"},
    {"a flag that is neither true nor false", "room = room-e2e:tok\nverbose = maybe\n",
     "relay.conf line 2: verbose takes true or false, got maybe"},
    {"a bad value", "room = room-e2e:tok\n\n\nmax-connections = none\n",
     "relay.conf line 4: --max-connections takes a whole number above 0, got none"},
    {"another configuration file", "config = /etc/other.conf\n", "relay.conf line 1: a configuration file cannot name another"},
    {"a bad trusted proxy", "room = room-e2e:tok\ntrusted-proxy = 127.0.0.1,proxy.example\n",
     "relay.conf line 2: --trusted-proxy takes IP addresses separated by commas; proxy.example is none"},
};

class RelayConfigRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RelayConfigRefused, SaysWhichLineAndWhy) {
  const RefusedCase& c = GetParam();
  ScratchDir dir;
  const fs::path file = dir.path() / "relay.conf";
  write_file(file, c.file);
  RelayProcess relay({"--config", file.string(), "--listen", "127.0.0.1:0"}, dir.path());
  EXPECT_FALSE(relay.started()) << c.what;
  EXPECT_EQ(relay.wait_exit(), 2) << c.what;
  EXPECT_NE(relay.stderr_text().find("live-relay: " + file.string().substr(0, file.string().size() - 10) + c.message),
            std::string::npos)
      << c.what << ": " << relay.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayConfigRefused, ::testing::ValuesIn(REFUSED));

TEST(RelayConfig, CommentsBlankLinesAndSpacesAroundTheValue) {
  ScratchDir dir;
  const fs::path file = dir.path() / "relay.conf";
  write_file(file,
             "# live-relay's configuration\n"
             "\n"
             "   # an indented comment\n"
             "listen =    127.0.0.1:0   \n"
             "room=room-e2e:tok\r\n"
             "verbose = true\n"
             "viewer-ice = [{\"urls\": \"stun:127.0.0.1:3478\"}]\n");
  RelayProcess relay({"--config", file.string()}, dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const Reply config = relay.get("/rd/config");
  EXPECT_EQ(config.body, (Json{{"ok", true}, {"ice", Json::array({{{"urls", "stun:127.0.0.1:3478"}}})}})) << config;
  // verbose came from the file: debug records show.
  EXPECT_TRUE(relay.log_shows("GET /rd/config from 127.0.0.1")) << relay.stderr_text();
  EXPECT_EQ(relay.post("/alerts/poll", room_body({{"after", -1}})).status, 200);
  EXPECT_EQ(relay.terminate(), 0);
}

TEST(RelayConfig, TheCommandLineWins) {
  ScratchDir dir;
  const fs::path file = dir.path() / "relay.conf";
  write_file(file,
             "listen = 127.0.0.1:0\n"
             "room = room-from-file:file-token\n"
             "page = " + (dir.path() / "missing.html").string() + "\n"
             "offer-wait = 30\n");
  write_file(dir.path() / "page.html", "<!doctype html><p>the command line's page</p>\n");
  RelayProcess relay({"--config", file.string(), "--room", std::string(ROOM) + ":" + TOKEN, "--page",
                      (dir.path() / "page.html").string()},
                     dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  // A repeatable option given on the command line replaces the file's list.
  EXPECT_EQ(relay.post("/alerts/poll", room_body({{"after", -1}})).status, 200);
  EXPECT_EQ(relay.post("/alerts/poll", room_body("room-from-file", "file-token", {{"after", -1}})).status, 403);
  // A single one replaces the file's value.
  const Reply page = relay.get("/rd.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.find("the command line's page"), std::string::npos) << page.raw;
  EXPECT_EQ(relay.terminate(), 0);
}

TEST(RelayConfig, AMissingFileIsRefused) {
  ScratchDir dir;
  RelayProcess relay({"--config", (dir.path() / "none.conf").string(), "--room", "room-e2e:tok"}, dir.path());
  EXPECT_EQ(relay.wait_exit(), 2);
  EXPECT_NE(relay.stderr_text().find("cannot read configuration file"), std::string::npos) << relay.stderr_text();
}

// The example shipped in the package parses, and with a room and a port of
// the test's it starts.
TEST(RelayConfig, TheShippedExampleIsAccepted) {
  ScratchDir dir;
  RelayProcess relay({"--config", (fs::path(LIVE_RELAY_DATA_DIR) / "relay.conf").string(), "--listen", "127.0.0.1:0",
                      "--room", "room-e2e:tok"},
                     dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  EXPECT_EQ(relay.terminate(), 0);
}

}  // namespace
