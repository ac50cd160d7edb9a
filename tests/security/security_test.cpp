// Security checks of the anchor side, each against the real part: tokens
// stay out of every log record, the viewer address never passes through a
// shell, relay certificates are verified, and the configuration file is the
// owner's alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "anchor/anchor_features.h"
#include "anchor/relay_client.h"
#include "launcher/config_file.h"
#include "launcher/logging.h"
#include "launcher/module_registry.h"
#include "launcher/utils_module.h"
#include "platform/desktop.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/security/security_support.h"
#include "tests/support/fake_relay.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using anchor_test::FakeDesktop;
using anchor_test::FakeTasks;
using anchor_test::QueueingHost;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using security_support::ChannelCapture;
using security_support::EnvGuard;
using security_support::scratch;
using test_support::FakeRelay;
using namespace std::chrono_literals;

namespace {

// Tokens as a relay hands them out; the view token has characters that the
// viewer address percent-encodes, so both of its forms are looked for.
const std::string VIEW_TOKEN = "VIEW+7f3a/9c=sekrit";
const std::string VIEW_TOKEN_ENCODED = "VIEW%2B7f3a/9c%3Dsekrit";
const std::string ROOM_TOKEN = "ROOM-5b2e-sekrit";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in browser: a shell script that writes the arguments it was started
// with, NUL-separated, into a file of its own, so the test sees exactly what
// arrived (bytes, count, order).
class RecordingBrowser {
 public:
  RecordingBrowser(const fs::path& dir, const std::string& name) : dir_(dir), path_(dir / name) {
    fs::create_directories(dir_);
    std::ofstream script(path_);
    script << "#!/bin/sh\n"
           << "out=\"" << dir_.string() << "/launch-$$\"\n"
           << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
           << "/bin/mv \"$out.tmp\" \"$out.args\"\n";
    script.close();
    fs::permissions(path_, fs::perms::owner_all);
  }
  std::string path() const { return path_.string(); }

  // The argument lists of the launches so far, waiting up to `patience` for `count` of them.
  std::vector<std::vector<std::string>> launches(std::size_t count, std::chrono::milliseconds patience = 5000ms) {
    std::vector<std::vector<std::string>> found;
    test_support::wait_until(
        [&] {
          found = launches_so_far();
          return found.size() >= count;
        },
        patience);
    return found;
  }

 private:
  std::vector<std::vector<std::string>> launches_so_far() const {
    std::vector<std::vector<std::string>> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".args") continue;
      std::vector<std::string> args;
      std::string text = read_all(entry.path());
      std::size_t start = 0;
      for (std::size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1) {
        args.push_back(text.substr(start, at - start));
      }
      found.push_back(std::move(args));
    }
    return found;
  }

  fs::path dir_;
  fs::path path_;
};

AnchorEnvironment environment(std::shared_ptr<live::platform::Desktop> desktop, const std::string& viewer_host) {
  AnchorEnvironment env;
  env.clock = [] { return 1'000'000.0; };
  env.tasks = std::make_shared<FakeTasks>();
  env.desktop = std::move(desktop);
  env.timeouts = {3, 3, 300};
  env.viewer_host = viewer_host;
  return env;
}

Json anchor_config(const std::string& server, Json extra = Json::object()) {
  Json cfg = {{"receiver_mode", "anchor"}, {"cloud", {{"server", server}, {"topic", "room-7"}, {"token", ROOM_TOKEN}}}};
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  return cfg;
}

// ---------------------------------------------------------------------------
// (a) Tokens never reach a log record.

TEST(TokensInLogs, NeitherTheViewTokenNorTheRoomTokenIsEverLogged) {
  const fs::path dir = scratch("tokens");
  ChannelCapture capture;  // every channel, trace level and up
  FakeRelay relay;
  relay.reply("/rd/start", {200, Json{{"ok", true}, {"sid", "sid-A1"}, {"view_token", VIEW_TOKEN}}.dump()});
  relay.reply("/rd/stop", {200, R"({"ok":true})"});
  RecordingBrowser browser(dir / "browser", "record-browser");
  EnvGuard use_browser("BROWSER", browser.path());

  QueueingHost host(anchor_config(relay.base(), {{"remote_auto_close", "after_done"}}), (dir / "app").string());
  AnchorFeatures features(host, environment(live::platform::system_desktop(), "https://viewer.test"));
  ASSERT_TRUE(features.enabled);

  // A granted session, its page launched through the real desktop, then ended.
  features.auto_open_remote("m1");
  auto launches = browser.launches(1);
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].size(), 1u);
  // The token really went through: the page got it, the relay was sent the room token.
  EXPECT_NE(launches[0][0].find("view=" + VIEW_TOKEN_ENCODED + "&"), std::string::npos) << launches[0][0];
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_NE(relay.requests()[0].body.find(ROOM_TOKEN), std::string::npos);
  features.mark_handled(std::string("m1"));
  EXPECT_EQ(relay.count("/rd/stop"), 1u);

  // The launch chain's failure paths log what failed: with no browser that
  // starts, every step fails and says so.
  {
    EnvGuard broken_browser("BROWSER", (dir / "no-such-browser").string());
    EnvGuard no_path("PATH", (dir / "empty-path").string());
    features._launch_remote(features.viewer_address("sid-A2", VIEW_TOKEN, "m2", "balance"));
  }
  // A relay failure and a relay refusal log their descriptions.
  relay.reply("/rd/start", {500, "oops " + VIEW_TOKEN});
  features.auto_open_remote("m3");
  relay.reply("/rd/start", {200, Json{{"ok", false}, {"error", "房间令牌无效"}}.dump()});
  features.auto_open_remote("m4");
  host.run_ui_calls();

  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  bool saw_masked_open = false, saw_launch_failure = false, saw_relay_failure = false;
  for (const auto& r : records) {
    EXPECT_EQ(r.text.find(VIEW_TOKEN), std::string::npos) << r.channel << ": " << r.text;
    EXPECT_EQ(r.text.find(VIEW_TOKEN_ENCODED), std::string::npos) << r.channel << ": " << r.text;
    EXPECT_EQ(r.text.find("sekrit"), std::string::npos) << r.channel << ": " << r.text;
    EXPECT_EQ(r.text.find(ROOM_TOKEN), std::string::npos) << r.channel << ": " << r.text;
    saw_masked_open |= r.text.find("view=***&") != std::string::npos;
    saw_launch_failure |= r.text.rfind("打开远程页面失败", 0) == 0;
    saw_relay_failure |= r.text.rfind("创建主播远程会话失败: 中继服务器返回 HTTP 500", 0) == 0;
  }
  // The records looked at are the ones that carry addresses and failures.
  EXPECT_TRUE(saw_masked_open);
  EXPECT_TRUE(saw_launch_failure);
  EXPECT_TRUE(saw_relay_failure);
}

// ---------------------------------------------------------------------------
// (b) The address reaches the browser as one argument, never through a shell.

class ShellFreeLaunch : public testing::Test {
 protected:
  void SetUp() override {
    dir = scratch(testing::UnitTest::GetInstance()->current_test_info()->name());
    side = (dir / "side").string();
  }
  // Addresses that would run "touch <side>-<n>" if any shell saw them.
  std::vector<std::string> hostile_addresses() const {
    const std::string base = "https://viewer.test/rd.html?sid=";
    return {
        base + "1;touch " + side + "-semicolon",
        base + "$(touch " + side + "-dollar)",
        base + "`touch " + side + "-backtick`",
        base + "1&touch " + side + "-ampersand&auto=1",
        base + "1|touch " + side + "-pipe",
        base + "1'; touch " + side + "-single-quote; echo '",
        base + "1\"; touch " + side + "-double-quote; echo \"",
        base + "1\ntouch " + side + "-newline\n",
        base + "1 > " + side + "-redirect",
        base + "1${IFS}&&${IFS}touch${IFS}" + side + "-ifs",
        base + "%s;touch " + side + "-percent-s",
        base + "  two  spaces\ttab  ",
    };
  }
  std::vector<std::string> side_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("side", 0) == 0) found.push_back(entry.path().string());
    }
    // Also where a shell would have resolved a relative name.
    for (const auto& entry : fs::directory_iterator(fs::current_path())) {
      if (entry.path().filename().string().rfind("side-", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
  }
  fs::path dir;
  std::string side;
};

TEST_F(ShellFreeLaunch, BrowserVariableGetsTheAddressAsOneByteIdenticalArgument) {
  RecordingBrowser browser(dir / "browser", "record-browser");
  EnvGuard use_browser("BROWSER", browser.path());
  auto desktop = live::platform::system_desktop();
  auto addresses = hostile_addresses();
  for (const auto& a : addresses) EXPECT_TRUE(desktop->open_in_browser(a, true)) << a;
  auto launches = browser.launches(addresses.size());
  ASSERT_EQ(launches.size(), addresses.size());
  std::vector<std::string> received;
  for (const auto& args : launches) {
    EXPECT_EQ(args.size(), 1u) << testing::PrintToString(args);
    if (!args.empty()) received.push_back(args[0]);
  }
  std::sort(received.begin(), received.end());
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(received, addresses);
  // An absence has no event to wait for: anything a shell had started along
  // with the browser would have run by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(side_files(), testing::IsEmpty());
}

TEST_F(ShellFreeLaunch, WholeChainThroughTheExplicitBrowserCandidates) {
  // No $BROWSER that starts: the chain goes on to the browsers on the search
  // path, here a recording "chrome.exe".
  RecordingBrowser chrome(dir / "bin", "chrome.exe");
  EnvGuard no_browser("BROWSER", (dir / "missing-browser").string());
  const char* system_path = std::getenv("PATH");
  EnvGuard path("PATH", (dir / "bin").string() + ":" + (system_path ? system_path : "/usr/bin:/bin"));
  QueueingHost host(anchor_config("http://127.0.0.1:9"), (dir / "app").string());
  AnchorFeatures features(host, environment(live::platform::system_desktop(), "https://viewer.test"));
  auto addresses = hostile_addresses();
  for (const auto& a : addresses) features._launch_remote(a);
  auto launches = chrome.launches(addresses.size());
  ASSERT_EQ(launches.size(), addresses.size());
  std::vector<std::string> received;
  for (const auto& args : launches) {
    ASSERT_EQ(args.size(), 2u) << testing::PrintToString(args);
    EXPECT_EQ(args[0], "--new-window");
    received.push_back(args[1]);
  }
  std::sort(received.begin(), received.end());
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(received, addresses);
  std::this_thread::sleep_for(200ms);  // as above: an absence has no event to wait for
  EXPECT_THAT(side_files(), testing::IsEmpty());
}

TEST_F(ShellFreeLaunch, GrantedSessionWithAHostileViewerHost) {
  // The viewer host is a build setting; even a hostile one stays one argument
  // from the relay's grant to the browser.
  FakeRelay relay;
  relay.reply("/rd/start", {200, R"({"ok":true,"sid":"s 1;x","view_token":"v`x`"})"});
  RecordingBrowser browser(dir / "browser", "record-browser");
  EnvGuard use_browser("BROWSER", browser.path());
  const std::string host_text = "https://viewer.test/$(touch " + side + "-host);`touch " + side +
                                "-host2`|x&y 'q\" r\nz";
  QueueingHost host(anchor_config(relay.base()), (dir / "app").string());
  AnchorFeatures features(host, environment(live::platform::system_desktop(), host_text));
  features.auto_open_remote("机器 1");
  auto launches = browser.launches(1);
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].size(), 1u);
  EXPECT_EQ(launches[0][0], features.viewer_address("s 1;x", "v`x`", "机器 1", "balance"));
  std::this_thread::sleep_for(200ms);  // as above: an absence has no event to wait for
  EXPECT_THAT(side_files(), testing::IsEmpty());
}

// ---------------------------------------------------------------------------
// (c) HTTPS relays: certificates are verified; a CA can be given.

class HttpsRelay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new fs::path(scratch("tls"));
    // Two self-signed certificates: one for the loopback address, one for a
    // name the test never connects to.
    ok_ = security_support::self_signed(*dir, "relay", "IP:127.0.0.1");
    ok_ = ok_ && security_support::self_signed(*dir, "other", "DNS:relay.other.test");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

  static std::string pem(const char* name) { return (*dir / (std::string(name) + ".pem")).string(); }
  static std::string key(const char* name) { return (*dir / (std::string(name) + ".key")).string(); }

  // One attempt through the extension against `server`; the status texts shown.
  std::vector<std::string> attempt(const std::string& server, FakeDesktop& desktop) {
    QueueingHost host(anchor_config(server), (*dir / "app").string());
    auto shared = std::shared_ptr<FakeDesktop>(&desktop, [](FakeDesktop*) {});
    AnchorFeatures features(host, environment(shared, "https://viewer.test"));
    QLabel status;
    features.bubble_status = &status;
    features.auto_open_remote("m1");
    std::vector<std::string> shown;
    host.run_ui_calls([&] {
      shown.push_back(status.text().toStdString());
    });
    return shown;
  }

  static fs::path* dir;
  static bool ok_;
};
fs::path* HttpsRelay::dir = nullptr;
bool HttpsRelay::ok_ = false;

TEST_F(HttpsRelay, SelfSignedRelayIsRefusedBeforeAnyRequestReachesIt) {
  EnvGuard no_bundle("CURL_CA_BUNDLE", std::nullopt);
  EnvGuard no_file("SSL_CERT_FILE", std::nullopt);
  security_support::TlsRelay relay(pem("relay"), key("relay"));
  ASSERT_TRUE(relay.running());
  try {
    live::anchor::relay_post(relay.base() + "/rd/start", "{}", 3);
    ADD_FAILURE() << "an unverified relay was accepted";
  } catch (const live::anchor::RelayError& e) {
    EXPECT_STREQ(e.what(), "中继服务器证书校验失败");
  }
  FakeDesktop desktop;
  EXPECT_THAT(attempt(relay.base(), desktop),
              testing::ElementsAre("正在连接 m1...", "远程连接失败：中继服务器证书校验失败"));
  EXPECT_TRUE(desktop.calls.empty());
  // The room token never went to a relay whose identity was not proven.
  EXPECT_EQ(relay.requests(), 0);
}

TEST_F(HttpsRelay, AcceptedWhenItsCertificateIsConfiguredAsTheCa) {
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(variable);
    EnvGuard no_bundle("CURL_CA_BUNDLE", std::nullopt);
    EnvGuard no_file("SSL_CERT_FILE", std::nullopt);
    EnvGuard ca(variable, pem("relay"));
    security_support::TlsRelay relay(pem("relay"), key("relay"));
    FakeDesktop desktop;
    EXPECT_THAT(attempt(relay.base(), desktop),
                testing::ElementsAre("正在连接 m1...", "已连接 m1，远程页面已打开"));
    EXPECT_EQ(relay.requests(), 1);
    ASSERT_EQ(desktop.calls.size(), 1u);
  }
}

TEST_F(HttpsRelay, ConfiguredCaDoesNotExcuseAWrongNameOrAnotherCertificate) {
  {
    SCOPED_TRACE("trusted certificate, but for another name");
    EnvGuard ca("CURL_CA_BUNDLE", pem("other"));
    security_support::TlsRelay relay(pem("other"), key("other"));
    FakeDesktop desktop;
    EXPECT_THAT(attempt(relay.base(), desktop),
                testing::ElementsAre("正在连接 m1...", "远程连接失败：中继服务器证书校验失败"));
    EXPECT_EQ(relay.requests(), 0);
  }
  {
    SCOPED_TRACE("right name, but not the trusted certificate");
    EnvGuard ca("CURL_CA_BUNDLE", pem("other"));
    security_support::TlsRelay relay(pem("relay"), key("relay"));
    FakeDesktop desktop;
    EXPECT_THAT(attempt(relay.base(), desktop),
                testing::ElementsAre("正在连接 m1...", "远程连接失败：中继服务器证书校验失败"));
    EXPECT_EQ(relay.requests(), 0);
  }
}

// ---------------------------------------------------------------------------
// (d) The configuration file is the owner's alone.

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// The process's umask for one test, put back afterwards.
using security_support::UmaskGuard;

const Json TREE = Json::parse(R"({"receiver_mode":"anchor","cloud":{"token":"ROOM-5b2e-sekrit"}})");

TEST(ConfigurationFile, OwnerOnlyWhateverTheUmaskAndTheDirectoriesItMakesToo) {
  const fs::path dir = scratch("config-modes");
  UmaskGuard open_umask(0);  // the most permissive a user's session could have
  const fs::path path = dir / "made" / "for" / "it" / "config.json";
  live::save_config_file(path, TREE);
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  for (const fs::path& made : {dir / "made", dir / "made" / "for", dir / "made" / "for" / "it"}) {
    EXPECT_EQ(mode_of(made) & 0077, 0u) << made << " is open to others: " << std::oct << (mode_of(made) & 07777);
  }
  // A file that others could read before is owner-only after the save.
  const fs::path open_file = dir / "open.json";
  std::ofstream(open_file) << "{}";
  fs::permissions(open_file, fs::perms::all);
  live::save_config_file(open_file, TREE);
  EXPECT_EQ(mode_of(open_file) & 07777, 0600u);
  EXPECT_EQ(live::load_config_file(open_file).tree, TREE);
}

TEST(ConfigurationFile, TheProgramsOwnSaveThroughTheUtilsModuleIsOwnerOnly) {
  UmaskGuard open_umask(0);
  live::ModuleRegistry::instance().insert_search_dir_front(LIVE_UTILS_MODULE_DIR);
  const fs::path path = live::default_config_path();  // the scratch file of this test program
  ASSERT_EQ(path.string().find(fs::temp_directory_path().string()), 0u) << path;
  fs::remove(path);
  live::ConfigTree cfg(TREE);
  live::utils_save_config(cfg);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_EQ(live::load_config_file(path).tree, TREE);
}

TEST(ConfigurationFile, ALinkPlantedAtThePathIsReplacedNotWrittenThrough) {
  // In a directory others may write to, someone planted a link where the
  // configuration goes, pointing at a file of the user's.
  const fs::path dir = scratch("config-link");
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path victim = dir / "precious.txt";
  std::ofstream(victim) << "precious";
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  const fs::path path = shared / "config.json";
  fs::create_symlink(victim, path);

  live::save_config_file(path, TREE);
  EXPECT_EQ(read_all(victim), "precious");
  EXPECT_EQ(mode_of(victim) & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(mode_of(path))) << "the saved configuration is not a file of its own";
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_EQ(live::load_config_file(path).tree, TREE);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre("config.json"));  // no temporary left behind
}

}  // namespace
