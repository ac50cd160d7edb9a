// A viewer's requests besides input: the clipboard read from real
// selection owners on Xvfb (one of the test's own that answers, refuses or
// stays silent, and xclip, which hands a large text over in pieces), the
// replies the page gets, who may read it, and quality levels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/utf8.h"
#include "platform/clipboard.h"
#include "receiver/detector_service.h"
#include "receiver/viewer_requests.h"
#include "tests/support/log_records.h"
#include "tests/support/wait.h"
#include "tests/webrtc/xvfb_screen.h"
#include "webrtc/ice_servers.h"

// X headers last: their macros (None, True, Status...) would clash with the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

using live::Json;
using live::platform::ClipboardText;
using test_support::wait_until;
using namespace std::chrono_literals;

namespace {

// Owns CLIPBOARD on a connection and thread of its own and answers requests
// for UTF8_STRING as told.
class SelectionOwner {
 public:
  enum class Answer { text, refuse, silent };
  SelectionOwner(const std::string& display_name, Answer answer, std::string text)
      : answer_(answer), text_(std::move(text)) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) throw std::runtime_error("cannot open " + display_name);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    if (XGetSelectionOwner(display_, clipboard_) != window_) throw std::runtime_error("did not get the clipboard");
    if (::pipe(stop_) != 0) throw std::runtime_error("no pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~SelectionOwner() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        ++requests_;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (answer_ == Answer::silent) continue;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (answer_ == Answer::text && request.target == utf8_) {
          XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          reply.xselection.property = request.property;
        }
        XSendEvent(display_, request.requestor, False, 0, &reply);
        XFlush(display_);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) return;
    }
  }

  Answer answer_;
  std::string text_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// xclip owning CLIPBOARD with `text` for as long as this lives.
class Xclip {
 public:
  Xclip(const std::string& display_name, const std::string& text) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string display_arg = display_name;
    std::vector<std::string> args{"xclip", "-quiet", "-selection", "clipboard", "-display", display_arg, "-i"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    for (std::size_t at = 0; pid_ > 0 && at < text.size();) {
      const ssize_t n = ::write(in[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  }
  ~Xclip() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool owned(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  const bool has = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) != None;
  XCloseDisplay(display);
  return has;
}

class Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = std::make_unique<test_support::XvfbScreen>(320, 240); }
  static void TearDownTestSuite() { screen_.reset(); }
  static std::unique_ptr<test_support::XvfbScreen> screen_;
};
std::unique_ptr<test_support::XvfbScreen> Clipboard::screen_;

Json error_reply(const std::string& text) { return Json{{"clipboard", {{"error", text}}}}; }
Json text_reply(const std::string& text, bool truncated) {
  return Json{{"clipboard", {{"text", text}, {"truncated", truncated}}}};
}

TEST_F(Clipboard, WhatTheOwnerGivesBecomesThePagesReply) {
  using Answer = SelectionOwner::Answer;
  struct Case {
    const char* what;
    bool owner;  // false: nobody owns the clipboard
    Answer answer;
    std::string text;
    Json reply;
  };
  const std::string invalid = std::string("ok") + "\xff\xfe" + "好";
  const Case cases[] = {
      {"plain text", true, Answer::text, "hello clipboard", text_reply("hello clipboard", false)},
      {"Chinese, emoji and lines", true, Answer::text, "复制的文字\n第二行 😀", text_reply("复制的文字\n第二行 😀", false)},
      {"invalid bytes from the owner are dropped", true, Answer::text, invalid, text_reply("ok好", false)},
      {"nobody owns it", false, Answer::text, "", error_reply("远程剪贴板里没有文本")},
      {"it holds no text", true, Answer::refuse, "", error_reply("远程剪贴板里没有文本")},
      {"the owner never answers", true, Answer::silent, "",
       error_reply("无法读取远程剪贴板：拥有剪贴板的程序没有应答")},
  };
  auto reader = live::platform::open_x11_clipboard_reader(screen_->display());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SelectionOwner> owner;
    if (c.owner) owner = std::make_unique<SelectionOwner>(screen_->display(), c.answer, c.text);
    const ClipboardText read = reader->read_text(live::platform::CLIPBOARD_TEXT_LIMIT, 1s);
    EXPECT_EQ(receiver::clipboard_reply(read), c.reply);
    if (owner) EXPECT_EQ(owner->requests(), 1);
  }
}

// A text of several megabytes comes from xclip in pieces (INCR): the reply
// holds its first 60 000 bytes at most, cut between characters, and says
// it is cut; a text under the bound comes whole.
TEST_F(Clipboard, ALargeTextIsCutAtACharacterBoundary) {
  std::string large;
  while (large.size() < 5'000'000) large += "剪贴板x";  // 3-byte characters and 1-byte ones: a cut may split one
  const std::string small = "短文本 short";
  struct Case {
    const char* what;
    const std::string& text;
    bool truncated;
  };
  const Case cases[] = {{"several megabytes", large, true}, {"a short text", small, false}};
  auto reader = live::platform::open_x11_clipboard_reader(screen_->display());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xclip xclip(screen_->display(), c.text);
    ASSERT_TRUE(xclip.started()) << "xclip is not installed (scripts/setup installs it)";
    ASSERT_TRUE(wait_until([&] { return owned(screen_->display()); }, 10s));
    const ClipboardText read = reader->read_text(live::platform::CLIPBOARD_TEXT_LIMIT, 5s);
    ASSERT_EQ(read.outcome, ClipboardText::Outcome::text) << read.detail;
    EXPECT_EQ(read.truncated, c.truncated);
    EXPECT_LE(read.text.size(), live::platform::CLIPBOARD_TEXT_LIMIT);
    EXPECT_TRUE(live::is_valid_utf8(read.text));
    EXPECT_EQ(c.text.compare(0, read.text.size(), read.text), 0) << "not the start of the text";
    if (c.truncated) EXPECT_GT(read.text.size(), live::platform::CLIPBOARD_TEXT_LIMIT - 4);
    else EXPECT_EQ(read.text, c.text);
  }
}

TEST_F(Clipboard, ACancelledReadReturnsAtOnce) {
  SelectionOwner owner(screen_->display(), SelectionOwner::Answer::silent, "");
  auto reader = live::platform::open_x11_clipboard_reader(screen_->display());
  std::thread cancel([&] {
    wait_until([&] { return owner.requests() > 0; }, 10s);
    reader->cancel();
  });
  // A wait long enough that only the cancel ends it.
  const ClipboardText read = reader->read_text(live::platform::CLIPBOARD_TEXT_LIMIT, 60s);
  cancel.join();
  EXPECT_EQ(read.outcome, ClipboardText::Outcome::failed);
  EXPECT_EQ(read.reason, "读取已取消");
}

// The requests as the detector's sessions route them.
struct Recorded {
  std::mutex mutex;
  std::vector<Json> sent;
  std::vector<std::pair<receiver::QualityProfile, std::string>> qualities;
  std::vector<Json> messages() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

receiver::ViewerRequests::Hooks hooks_for(Recorded& recorded, bool granted, const std::string& display) {
  receiver::ViewerRequests::Hooks hooks;
  hooks.set_quality = [&recorded](const receiver::QualityProfile& profile, const std::string& level) {
    std::lock_guard lock(recorded.mutex);
    recorded.qualities.emplace_back(profile, level);
  };
  hooks.send_control = [&recorded](const Json& message) {
    std::lock_guard lock(recorded.mutex);
    recorded.sent.push_back(message);
  };
  hooks.granted = [granted] { return granted; };
  hooks.open_clipboard = [display] { return live::platform::open_x11_clipboard_reader(display); };
  return hooks;
}

TEST_F(Clipboard, OnlyAGrantedSessionReadsIt) {
  SelectionOwner owner(screen_->display(), SelectionOwner::Answer::text, "secret 密码");
  struct Case {
    bool granted;
    Json reply;
  };
  for (const Case& c : {Case{true, text_reply("secret 密码", false)},
                        Case{false, error_reply("没有控制权限，不能读取远程剪贴板")}}) {
    SCOPED_TRACE(c.granted ? "granted" : "not granted");
    Recorded recorded;
    receiver::ViewerRequests requests(hooks_for(recorded, c.granted, screen_->display()));
    EXPECT_TRUE(requests.handle(Json{{"type", "clipboard_get"}}));
    ASSERT_TRUE(wait_until([&] { return !recorded.messages().empty(); }, 10s));
    EXPECT_EQ(recorded.messages(), std::vector<Json>{c.reply});
  }
  EXPECT_EQ(owner.requests(), 1) << "the ungranted session must not even ask";
}

TEST(ViewerRequestsRules, QualityLevelsChangeTheSessionAndOthersAreIgnored) {
  struct Case {
    Json event;
    bool handled;             // a request, not input
    const char* level;        // set_quality's level, "" for none
    int fps;
    std::int64_t max_bitrate;
  };
  const Case cases[] = {
      {Json{{"type", "quality"}, {"level", "smooth"}}, true, "smooth", 15, 1'500'000},
      {Json{{"type", "quality"}, {"level", "balance"}}, true, "balance", 20, 4'000'000},
      {Json{{"type", "quality"}, {"level", "clear"}}, true, "clear", 30, 8'000'000},
      {Json{{"type", "quality"}, {"level", "ultra"}}, true, "", 0, 0},
      {Json{{"type", "quality"}, {"level", 3}}, true, "", 0, 0},
      {Json{{"type", "keydown"}, {"key", "a"}}, false, "", 0, 0},
      {Json{{"type", "text"}, {"text", "a"}}, false, "", 0, 0},
      {Json::array(), false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.dump());
    test_support::LogRecords records(live::HOST_CHANNEL);
    Recorded recorded;
    receiver::ViewerRequests requests(hooks_for(recorded, false, ""));
    EXPECT_EQ(requests.handle(c.event), c.handled);
    std::lock_guard lock(recorded.mutex);
    if (*c.level) {
      ASSERT_EQ(recorded.qualities.size(), 1u);
      EXPECT_EQ(recorded.qualities[0].second, c.level);
      EXPECT_EQ(recorded.qualities[0].first.fps, c.fps);
      EXPECT_EQ(recorded.qualities[0].first.max_bitrate, c.max_bitrate);
    } else {
      EXPECT_TRUE(recorded.qualities.empty());
      if (c.handled) EXPECT_EQ(records.count("unknown quality level"), 1);
    }
  }
}

TEST(ViewerRequestsRules, StopEventsAndEndsNameTheirReason) {
  struct Case {
    Json stop;
    receiver::SessionEnd end;
    const char* text;
  };
  const Case cases[] = {
      {Json{{"type", "stop"}, {"sid", "s"}, {"reason", "acknowledged"}}, receiver::SessionEnd::acknowledged,
       "主播已处理该报警，远程会话已结束"},
      {Json{{"type", "stop"}, {"sid", "s"}, {"reason", "expired"}}, receiver::SessionEnd::expired,
       "远程会话已到时间，已结束"},
      {Json{{"type", "stop"}, {"sid", "s"}}, receiver::SessionEnd::closed, "远程会话已结束"},
      {Json{{"type", "stop"}, {"sid", "s"}, {"reason", "replaced"}}, receiver::SessionEnd::closed, "远程会话已结束"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receiver::stop_event_end(c.stop), c.end) << c.stop.dump();
    EXPECT_STREQ(receiver::session_end_notice(c.end).text, c.text);
  }
  EXPECT_STREQ(receiver::session_end_notice(receiver::SessionEnd::detector_stopping).text, "设备端已退出");
  EXPECT_STREQ(receiver::session_end_notice(receiver::SessionEnd::replaced).text, "已有新的远程会话");
}

}  // namespace

// The relay mints TURN credentials per session and sends them with the
// offer: they come after this machine's own servers (or the built-in list
// when it has none), and only items that name "urls" count.
TEST(SessionIceServers, TheOffersMintedServersComeAfterOurOwn) {
  using live::Json;
  const Json own = Json::array({{{"urls", "stun:stun.example.org:3478"}}});
  const Json turn = {{"urls", Json::array({"turn:relay.example.org:3478?transport=udp"})},
                     {"username", "1766100000:sid"},
                     {"credential", "c2VjcmV0"}};
  struct Row {
    const char* name;
    Json configured, event, expected;
  };
  const Row rows[] = {
      {"no minted servers: our own list as it is", own, {{"sid", "s"}}, own},
      {"minted servers follow our own", own, {{"ice_servers", Json::array({turn})}}, Json::array({own[0], turn})},
      {"without our own: the built-in list, then the minted ones", nullptr, {{"ice_servers", Json::array({turn})}},
       [&] {
         Json all = live::webrtc::DEFAULT_ICE_SERVERS;
         all.push_back(turn);
         return all;
       }()},
      {"items without urls and other shapes are left out", own,
       {{"ice_servers", Json::array({turn, {{"username", "x"}}, "turn:bare", 7})}}, Json::array({own[0], turn})},
      {"a minted value that is not a list: our own list", own, {{"ice_servers", "turn:bare"}}, own},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(receiver::session_ice_servers(row.configured, row.event), row.expected);
  }
}
