// TURN credentials per session, checked by a real coturn: the relay mints
// coturn REST credentials (use-auth-secret) for each granted session and
// hands them to that session's viewer page and to its detector with the
// offer; coturn on loopback takes them for an allocation
// (turnutils_uclient), and refuses an expired or forged one. The shared
// secret shows nowhere: not in the relay's log, not in the page.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "tests/support/quiet_spawn.h"
#include "tests/tools/relay_process.h"
#include "tests/webrtc/loopback_stun.h"

namespace {

using namespace relay_test;

constexpr const char* SECRET = "turn-shared-5e1c9a7b";

// coturn with only the REST scheme's users: any username "<expiry>:<name>"
// whose credential is base64(HMAC-SHA1(secret, username)) and whose expiry
// is still ahead.
class RestCoturn {
 public:
  explicit RestCoturn(const std::string& secret) : port_(test_support::free_udp_port()) {
    std::vector<std::string> words{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                   "--listening-port=" + std::to_string(port_), "--use-auth-secret",
                                   "--static-auth-secret=" + secret, "--realm=live.test", "--no-tls", "--no-dtls",
                                   "--no-cli", "--allow-loopback-peers", "--no-software-attribute",
                                   "--log-file=stdout"};
    pid_ = test_support::spawn_quiet(std::move(words));
    for (int i = 0; pid_ > 0 && i < 100 && !ready_; ++i) ready_ = test_support::stun_answers(port_, 50ms);
  }
  ~RestCoturn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A TURN allocation (and data through it, client to client) with these
// credentials: true when coturn took them. turnutils_uclient exits 0 only
// when its allocations succeeded.
bool allocation_succeeds(int port, const std::string& username, const std::string& credential) {
  std::vector<std::string> words{"turnutils_uclient", "-p", std::to_string(port), "-u", username, "-w", credential,
                                 "-n", "1", "-m", "1", "-y", "127.0.0.1"};
  const pid_t pid = test_support::spawn_quiet(std::move(words));
  if (pid <= 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The test's own minting, to make credentials the relay would not.
std::string rest_credential(const std::string& secret, const std::string& username) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &length);
  std::string out(4 * ((length + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length)));
  return out;
}

// The ICE list the relay wrote into the page's script, in place of
// "/*relay-ice*/null".
Json page_ice(const std::string& page) {
  static constexpr std::string_view SLOT = "/*relay-ice*/";
  const auto at = page.find(SLOT);
  if (at == std::string::npos) return Json();
  std::istringstream rest(page.substr(at + SLOT.size()));
  Json list;
  try {
    rest >> list;  // one value; the script goes on after it
  } catch (const std::exception&) {
    return Json();
  }
  return list;
}

class RelayTurnTest : public RelayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coturn_.ready()) << "turnserver (coturn) did not start";
    secret_path_ = dir_.path() / "turn-secret";
    write_file(secret_path_, std::string(SECRET) + "\n");
    ::chmod(secret_path_.c_str(), 0600);
    start({"--verbose", "--turn-secret", secret_path_.string(), "--turn-url", coturn_.url(), "--turn-ttl", "3600"});
  }

  RestCoturn coturn_{SECRET};
  fs::path secret_path_;
};

TEST_F(RelayTurnTest, TheViewerPageAndTheDetectorGetCredentialsCoturnTakes) {
  detector_online("pc-turn");
  const Session session = start_session("pc-turn");
  ASSERT_FALSE(session.sid.empty());

  // The page of the session, as the anchor opens it.
  const Reply page = relay_->get("/rd.html?sid=" + session.sid + "&view=" + session.view + "&name=pc&auto=1");
  ASSERT_EQ(page.status, 200) << page.status;
  const Json ice = page_ice(page.raw);
  ASSERT_TRUE(ice.is_array()) << "no ICE list in the page";
  ASSERT_EQ(ice.size(), 1u) << ice.dump();
  const Json& server = ice[0];
  EXPECT_EQ(server["urls"], Json::array({coturn_.url()}));
  const std::string username = server.value("username", "");
  const std::string credential = server.value("credential", "");
  // "<expiry>:<sid>", the expiry the ttl ahead (with a wide margin: this
  // checks the arithmetic, not the machine's speed).
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos) << username;
  EXPECT_EQ(username.substr(colon + 1), session.sid);
  const long expiry = std::stol(username.substr(0, colon));
  const long now = static_cast<long>(std::time(nullptr));
  EXPECT_GT(expiry, now + 3600 - 600);
  EXPECT_LE(expiry, now + 3600 + 5);
  EXPECT_EQ(credential, rest_credential(SECRET, username));
  EXPECT_TRUE(allocation_succeeds(coturn_.port(), username, credential)) << "coturn refused the page's credential";

  // /rd/config for the same session says the same.
  const Reply config = relay_->get("/rd/config?sid=" + session.sid + "&view=" + session.view);
  ASSERT_EQ(config.status, 200) << config;
  ASSERT_EQ(config.body["ice"].size(), 1u) << config;
  EXPECT_EQ(config.body["ice"][0]["urls"], Json::array({coturn_.url()}));

  // The detector's offer event carries its own.
  auto offered = offer_async(session, "v=0 turn-offer");
  const Reply poll = poll_detector("pc-turn", 10);
  ASSERT_EQ(poll.status, 200) << poll;
  ASSERT_EQ(poll.body["events"].size(), 1u) << poll;
  const Json& event = poll.body["events"][0];
  EXPECT_EQ(event["type"], "offer");
  ASSERT_TRUE(event.contains("ice_servers")) << event.dump();
  ASSERT_EQ(event["ice_servers"].size(), 1u) << event.dump();
  const Json& detector_server = event["ice_servers"][0];
  EXPECT_EQ(detector_server["urls"], Json::array({coturn_.url()}));
  const std::string detector_user = detector_server.value("username", "");
  EXPECT_EQ(detector_user.substr(detector_user.find(':') + 1), session.sid);
  EXPECT_TRUE(allocation_succeeds(coturn_.port(), detector_user, detector_server.value("credential", "")))
      << "coturn refused the detector's credential";
  EXPECT_EQ(answer("pc-turn", session.sid, "v=0 turn-answer").status, 200);
  EXPECT_EQ(offered.get().status, 200);

  // What coturn must refuse: the credential after its expiry, one made
  // with another secret, and the page's credential under another sid.
  const std::string expired_user = std::to_string(now - 60) + ":" + session.sid;
  EXPECT_FALSE(allocation_succeeds(coturn_.port(), expired_user, rest_credential(SECRET, expired_user)))
      << "coturn took an expired credential";
  EXPECT_FALSE(allocation_succeeds(coturn_.port(), username, rest_credential("some-other-secret", username)))
      << "coturn took a credential made with another secret";
  EXPECT_FALSE(allocation_succeeds(coturn_.port(), username.substr(0, colon + 1) + "another-sid", credential))
      << "coturn took a credential for another username";

  // The secret itself shows nowhere.
  EXPECT_EQ(page.raw.find(SECRET), std::string::npos);
  EXPECT_EQ(config.raw.find(SECRET), std::string::npos);
  EXPECT_EQ(poll.raw.find(SECRET), std::string::npos);
  EXPECT_EQ(relay_->terminate(), 0);
  EXPECT_EQ(relay_->stderr_text().find(SECRET), std::string::npos);
}

TEST_F(RelayTurnTest, NoCredentialsWithoutTheSessionsViewToken) {
  detector_online("pc-turn");
  const Session session = start_session("pc-turn");
  ASSERT_FALSE(session.sid.empty());
  for (const std::string& query : std::vector<std::string>{"", "?sid=" + session.sid, "?sid=" + session.sid + "&view=0000",
                                  "?sid=unknown&view=" + session.view}) {
    const Reply page = relay_->get("/rd.html" + query);
    ASSERT_EQ(page.status, 200) << query;
    EXPECT_EQ(page_ice(page.raw), Json::array()) << query;
    const Reply config = relay_->get("/rd/config" + query);
    EXPECT_EQ(config.body["ice"], Json::array()) << query << " " << config;
  }
  // A stopped session's page gets none either.
  ASSERT_EQ(post("/rd/stop", room_body({{"sid", session.sid}})).status, 200);
  const Reply page = relay_->get("/rd.html?sid=" + session.sid + "&view=" + session.view);
  EXPECT_EQ(page_ice(page.raw), Json::array());
}

TEST(RelayTurnSecret, RefusesASecretFileOthersMayRead) {
  ScratchDir dir;
  const fs::path secret = dir.path() / "turn-secret";
  write_file(secret, std::string(SECRET) + "\n");
  ::chmod(secret.c_str(), 0644);
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--turn-secret", secret.string(),
                      "--turn-url", "turn:127.0.0.1:3478"},
                     dir.path());
  EXPECT_FALSE(relay.started());
  EXPECT_EQ(relay.wait_exit(), 1);
  const std::string log = relay.stderr_text();
  EXPECT_NE(log.find("may be read by every user"), std::string::npos) << log;
  EXPECT_NE(log.find("chmod o-rwx"), std::string::npos) << log;
  EXPECT_EQ(log.find(SECRET), std::string::npos) << log;
}

TEST(RelayTurnSecret, NeedsBothTheSecretAndAServer) {
  ScratchDir dir;
  const fs::path secret = dir.path() / "turn-secret";
  write_file(secret, std::string(SECRET) + "\n");
  ::chmod(secret.c_str(), 0600);
  const std::vector<std::vector<std::string>> cases{
      {"--turn-secret", secret.string()},
      {"--turn-url", "turn:127.0.0.1:3478"},
      {"--turn-secret", secret.string(), "--turn-url", "http://127.0.0.1:3478"},
      {"--turn-secret", secret.string(), "--turn-url", "turn:127.0.0.1:3478", "--turn-ttl", "5"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--room", "room-e2e:tok"};
    args.insert(args.end(), extra.begin(), extra.end());
    RelayProcess relay(args, dir.path());
    EXPECT_FALSE(relay.started()) << extra.back();
    EXPECT_EQ(relay.wait_exit(), 2) << extra.back();
    EXPECT_NE(relay.stderr_text().find("--turn-"), std::string::npos) << relay.stderr_text();
  }
}

}  // namespace
