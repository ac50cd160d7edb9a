// The Wayland clipboard reader against a real compositor: sway in the
// headless lab (run through `tests/wayland/lab.sh run -- wayland_clipboard_test`),
// with wl-copy as the program that owns the clipboard. The lab runs no
// XWayland, so whatever reads here reads through data-control.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "tests/support/quiet_spawn.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using live::platform::ClipboardReader;
using live::platform::ClipboardText;
using Outcome = ClipboardText::Outcome;

// Only there to notice a hang: wl-copy takes the clipboard in milliseconds.
constexpr auto OWNER_LIMIT = 20s;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// wl-copy holding the clipboard in the foreground, so the test owns the
// process: it can stop it (an owner that never answers) and end it (the
// clipboard left without owner).
class Owner {
 public:
  explicit Owner(const std::string& text, std::vector<std::string> options = {}) {
    std::vector<std::string> words{"wl-copy", "--foreground"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("--");
    words.push_back(text);
    pid_ = test_support::spawn_quiet(words, true);
  }
  ~Owner() { end(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  bool started() const { return pid_ > 0; }
  void stop() { ::kill(pid_, SIGSTOP); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs wl-copy with `options` to its end (--clear: the clipboard emptied).
int run_wl_copy(std::vector<std::string> options) {
  options.insert(options.begin(), "wl-copy");
  const pid_t pid = test_support::spawn_quiet(options, true);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Equal texts; a failure names the sizes and where they differ, not 60 000
// bytes of each.
::testing::AssertionResult same_text(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << ", parting at byte " << at << ": got \"" << got.substr(at, 24)
                                       << "\", expected \"" << expected.substr(at, 24) << "\"";
}

class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) GTEST_SKIP() << "no Wayland compositor here: run through tests/wayland/lab.sh run";
    ASSERT_EQ(run_wl_copy({"--version"}), 0) << "wl-copy is missing (Debian package wl-clipboard): run scripts/setup";
    // Each test starts with nobody owning the clipboard.
    ASSERT_EQ(run_wl_copy({"--clear"}), 0);
    ASSERT_NO_THROW(reader_ = live::platform::open_wayland_clipboard_reader());
  }

  // Reads until the clipboard has an owner that gives text (wl-copy has just
  // been started), and returns that read.
  ClipboardText read_owned(std::size_t max_bytes = live::platform::CLIPBOARD_TEXT_LIMIT) {
    ClipboardText read;
    const bool owned = test_support::wait_until(
        [&] {
          read = reader_->read_text(max_bytes);
          return read.outcome != Outcome::no_text;
        },
        OWNER_LIMIT);
    EXPECT_TRUE(owned) << "wl-copy never took the clipboard";
    return read;
  }

  std::shared_ptr<ClipboardReader> reader_;
};

struct Row {
  const char* name;
  std::string copied;
  std::vector<std::string> options;  // wl-copy's, e.g. the one type it offers
  std::string expected;
  bool truncated;
};

// Long: one ASCII byte, then three-byte characters past the bound, so the
// bound falls inside a character and the cut must go back to its start.
const std::string LONG_TEXT = "a" + repeat("中", 23333);  // 70 000 bytes
const std::string LONG_CUT = "a" + repeat("中", 19999);   // 59 998 bytes

const Row ROWS[] = {
    {"Ascii", "plain ASCII, 123 !?", {}, "plain ASCII, 123 !?", false},
    {"Chinese", "中文剪贴板内容", {}, "中文剪贴板内容", false},
    {"Emoji", "😀👍🏽 ok 🎉", {}, "😀👍🏽 ok 🎉", false},
    {"Multiline", "第一行\n second line\n", {}, "第一行\n second line\n", false},
    {"InvalidBytesDropped", "ab\xff\xfe" "cd\xe4\xb8", {}, "abcd", false},
    // An owner that offers only one of the older names still gives its text.
    {"OnlyTextPlain", "只有 text/plain", {"--type", "text/plain"}, "只有 text/plain", false},
    {"OnlyUtf8String", "UTF8_STRING 中", {"--type", "UTF8_STRING"}, "UTF8_STRING 中", false},
    {"LongCutAtCharacter", LONG_TEXT, {}, LONG_CUT, true},
};

class WaylandClipboardRows : public WaylandClipboard, public ::testing::WithParamInterface<Row> {};

TEST_P(WaylandClipboardRows, ReadsBackWhatWasCopied) {
  const Row& row = GetParam();
  Owner owner(row.copied, row.options);
  ASSERT_TRUE(owner.started());
  const ClipboardText read = read_owned();
  ASSERT_EQ(read.outcome, Outcome::text) << read.detail;
  EXPECT_TRUE(same_text(read.text, row.expected));
  EXPECT_EQ(read.truncated, row.truncated);
  // Again: the same offer read a second time, its owner still there.
  const ClipboardText again = reader_->read_text();
  ASSERT_EQ(again.outcome, Outcome::text) << again.detail;
  EXPECT_TRUE(same_text(again.text, row.expected));
}

INSTANTIATE_TEST_SUITE_P(Texts, WaylandClipboardRows, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandClipboard, NoOwnerIsNoText) {
  const ClipboardText read = reader_->read_text();
  EXPECT_EQ(read.outcome, Outcome::no_text) << read.detail;
  EXPECT_TRUE(read.text.empty());
}

TEST_F(WaylandClipboard, OwnerGoneIsNoTextAgain) {
  Owner owner("bald weg");
  ASSERT_EQ(read_owned().text, "bald weg");
  owner.end();
  // The compositor clears the clipboard when its owner disconnects.
  ClipboardText read;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        read = reader_->read_text();
        return read.outcome == Outcome::no_text;
      },
      OWNER_LIMIT))
      << "still " << read.text;
}

TEST_F(WaylandClipboard, NewOwnerReplacesTheOld) {
  Owner first("erster");
  ASSERT_EQ(read_owned().text, "erster");
  Owner second("第二个");
  ClipboardText read;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        read = reader_->read_text();
        return read.text == "第二个";
      },
      OWNER_LIMIT))
      << "still " << read.text;
}

TEST_F(WaylandClipboard, SmallBoundCutsAtCharacter) {
  Owner owner("ab中文");
  const ClipboardText read = read_owned(4);  // the bound falls inside 中
  ASSERT_EQ(read.outcome, Outcome::text) << read.detail;
  EXPECT_EQ(read.text, "ab");
  EXPECT_TRUE(read.truncated);
}

TEST_F(WaylandClipboard, SilentOwnerFailsWithinTheWait) {
  Owner owner("schweigt");
  ASSERT_EQ(read_owned().text, "schweigt");
  owner.stop();  // still owns the clipboard, never writes
  const ClipboardText read = reader_->read_text();
  EXPECT_EQ(read.outcome, Outcome::failed);
  EXPECT_EQ(read.reason, "拥有剪贴板的程序没有应答") << read.detail;
}

TEST_F(WaylandClipboard, CancelEndsAWaitingRead) {
  Owner owner("wartet");
  ASSERT_EQ(read_owned().text, "wartet");
  owner.stop();
  // A wait no test outlives: only the cancel can end this read.
  std::atomic<bool> reading{false};
  auto read = std::async(std::launch::async, [&] {
    reading = true;
    return reader_->read_text(live::platform::CLIPBOARD_TEXT_LIMIT, std::chrono::hours(1));
  });
  ASSERT_TRUE(test_support::wait_until([&] { return reading.load(); }, OWNER_LIMIT));
  reader_->cancel();
  const ClipboardText cancelled = read.get();
  EXPECT_EQ(cancelled.outcome, Outcome::failed);
  EXPECT_EQ(cancelled.reason, "读取已取消") << cancelled.detail;
  // Every later read ends at once too.
  const ClipboardText later = reader_->read_text(live::platform::CLIPBOARD_TEXT_LIMIT, std::chrono::hours(1));
  EXPECT_EQ(later.reason, "读取已取消");
}

// The desktop's reader on a Wayland session without XWayland is this one.
TEST_F(WaylandClipboard, DesktopReaderUsesDataControl) {
  ::unsetenv("DISPLAY");
  Owner owner("über den Desktop");
  auto desktop = live::platform::open_clipboard_reader();
  ClipboardText read;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        read = desktop->read_text();
        return read.outcome != Outcome::no_text;
      },
      OWNER_LIMIT));
  EXPECT_EQ(read.outcome, Outcome::text) << read.reason << ": " << read.detail;
  EXPECT_EQ(read.text, "über den Desktop");
}

}  // namespace
