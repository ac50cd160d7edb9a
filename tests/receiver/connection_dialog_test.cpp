// The dialog "连接设置": what it shows, what it refuses, what it saves (into
// cfg and, through the companion's save_config, into the scratch file of this
// test program), and its connection test against a real HTTP relay on
// loopback, including a dialog closed while the relay still holds the request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "launcher/config_file.h"
#include "launcher/module_registry.h"
#include "launcher/utils_module.h"
#include "receiver/connection_dialog.h"
#include "tests/security/security_support.h"
#include "tests/support/fake_relay.h"
#include "tests/support/qt_wait.h"

// The companion's save_config exactly as utils.so has it. This program
// carries it and enters itself as the module "utils", so a save goes the
// way it goes in the running program -- the registry, the companion's
// symbol, the atomic owner-only write -- into the scratch file that the
// test main points LIVE_RECEIVER_CONFIG at.
extern "C" void save_config(const live::ConfigTree& cfg) {
  // The path is looked up on each call, so a test that points LIVE_RECEIVER_CONFIG elsewhere
  // redirects its own saves. What gets written is the snapshot, not the live tree.
  live::save_config_file(live::default_config_path(), cfg.snapshot());
}

namespace {

namespace fs = std::filesystem;
using live::Json;
using receiver::ConnectionDialog;
using security_support::ChannelCapture;
using security_support::EnvGuard;
using test_support::FakeRelay;
using test_support::ScriptedReply;
using test_support::wait_processing_events;
using namespace std::chrono_literals;

// A token as a relay hands them out, easy to find in any text.
const std::string TOKEN = "tok-5b2e-SEKRIT-91";
// Compared with == right after the click, so this text must match the dialog's wording to the last
// character, including the single "…" character.
const QString RUNNING = "正在测试连接…";

// Whether a thread of this process carries the dialog's test-thread name.
bool test_thread_alive() {
  // Threads may end while /proc/self/task is being walked. The error_code overloads keep that from
  // throwing: an error ends the loop and counts as "not found".
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A thread that ended since its entry was listed has no readable comm file any more. getline
    // then fails and the entry is skipped.
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // Linux keeps at most 15 characters of a thread name, so a longer CONNECTION_TEST_THREAD would
    // never match and the checks that no thread is left would pass without proving anything.
    // getline drops the line break that ends comm, so the comparison is exact.
    if (std::getline(comm, name) && name == receiver::CONNECTION_TEST_THREAD) return true;
  }
  return false;
}

// An empty optional means that there is no file at all, which differs from a file holding an empty
// object. The tests use it as proof that nothing was persisted, and that works because SetUp
// removes the file first.
std::optional<Json> file_tree() {
  const fs::path path = live::default_config_path();
  if (!fs::exists(path)) return std::nullopt;
  return live::load_config_file(path).tree;
}

// Table rows print as their names in failure messages.
template <class Case>
  requires requires(const Case& c) { c.name; }
// gtest finds this through the namespace of the case structs. The constraint limits it to types
// with a name member, so the plain bool parameter of ConnectionDialogClosedMidTest keeps gtest's
// own printing.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The mask drops the file type and keeps the permission bits: a regular file with st_mode 0100600
// gives 0600. A failed stat gives 0, so a missing file cannot pass for an owner-only one.
unsigned file_mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Owns the one dialog of a test and swaps the registry's "utils" entry for this program while the
// test runs. Tests reach the widgets by object name through edit(), button() and result(), so
// renaming a widget in the dialog breaks them here.
class ConnectionDialogTest : public testing::Test {
 protected:
  // Whatever module was registered is kept for TearDown. The config file goes too, so a file found
  // later in the test was written by that test.
  void SetUp() override {
    auto& registry = live::ModuleRegistry::instance();
    saved_utils_ = registry.find(live::UTILS_MODULE);
    registry.enter(live::Module::builtin(live::UTILS_MODULE));
    fs::remove(live::default_config_path());
  }
  // Runs after the test body has returned, when its local ConfigTree is already destroyed, so the
  // dialog's destruction here has to do without cfg. The dialog goes before the module it saves
  // through is taken out of the registry.
  void TearDown() override {
    dialog_.reset();
    auto& registry = live::ModuleRegistry::instance();
    registry.remove(live::UTILS_MODULE);
    // Null when the registry had no such module at the start; the name then stays unregistered, as
    // it was found.
    if (saved_utils_) registry.enter(saved_utils_);
    // Objects given to deleteLater() wait for an event loop, and none runs between tests. Sending
    // their events now keeps them from lingering into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Shows the dialog with show(), which returns at once, so the test can go on to drive it. cfg is
  // the caller's and must outlive whatever the test does with the dialog. The events processed at
  // the end let layout and showing finish before sizes, visibility or focus are checked.
  ConnectionDialog* open(live::ConfigTree& cfg) {
    dialog_ = std::make_unique<ConnectionDialog>(cfg, nullptr);
    // Records the state at the moment of the call. Looking at the file and the result code after
    // the click would not show whether they were in place before on_saved ran.
    dialog_->on_saved = [this] {
      ++saved_calls_;
      // By the time the owner hears of it, the file holds the new values.
      tree_when_told_ = file_tree();
      result_when_told_ = dialog_->result();
    };
    dialog_->show();
    QApplication::processEvents();
    return dialog_.get();
  }
  ConnectionDialog* dialog() { return dialog_.get(); }
  // What the owner does when the dialog goes.
  void destroy_dialog() { dialog_.reset(); }

  // Gives null for an unknown name, and most callers use the pointer unchecked, so a wrong name
  // ends in a crash and not in a failed check.
  QLineEdit* edit(const char* name) { return dialog_->findChild<QLineEdit*>(name); }
  QPushButton* button(const char* name) { return dialog_->findChild<QPushButton*>(name); }
  // The text of the label named "result", not to be confused with dialog()->result(), which is the
  // QDialog code Accepted or Rejected.
  QString result() { return dialog_->findChild<QLabel*>("result")->text(); }

  // Sets the texts directly instead of typing them. Line breaks and control characters therefore
  // reach the dialog's own checks, which the refusal cases depend on.
  void fill(const QString& server, const QString& topic, const QString& token) {
    edit("server")->setText(server);
    edit("topic")->setText(topic);
    edit("token")->setText(token);
  }

  int saved_calls_ = 0;
  // Stays empty until on_saved runs, and also when it runs with no file on disk.
  std::optional<Json> tree_when_told_;
  // Starts at -1, which is neither Rejected (0) nor Accepted (1), so a callback that never ran
  // cannot look like a result.
  int result_when_told_ = -1;

 private:
  std::shared_ptr<live::Module> saved_utils_;
  std::unique_ptr<ConnectionDialog> dialog_;
};

// --- what the dialog shows ---

struct FillCase {
  const char* name;
  // The whole config as JSON text; the three members after it are what the fields must then show.
  const char* tree;
  const char* server;
  const char* topic;
  const char* token;
};

class ConnectionDialogFill : public ConnectionDialogTest, public testing::WithParamInterface<FillCase> {};

TEST_P(ConnectionDialogFill, ShowsTheTextsCloudHoldsAndNothingElse) {
  const auto& c = GetParam();
  live::ConfigTree cfg(Json::parse(c.tree));
  open(cfg);
  EXPECT_EQ(dialog()->windowTitle(), "连接设置");
  EXPECT_EQ(edit("server")->text(), QString::fromUtf8(c.server));
  EXPECT_EQ(edit("topic")->text(), QString::fromUtf8(c.topic));
  EXPECT_EQ(edit("token")->text(), QString::fromUtf8(c.token));
  EXPECT_TRUE(edit("server")->placeholderText().startsWith("https://")) << edit("server")->placeholderText().toStdString();
  EXPECT_EQ(edit("token")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(result().isEmpty());
  EXPECT_EQ(cfg.snapshot(), Json::parse(c.tree));  // opening changes nothing
}

// A value that is not a text leaves its field empty and is not converted: a server of 8765 shows
// "", not "8765". The same goes for a cloud that is missing or is itself a text.
INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogFill,
    testing::Values(
        FillCase{"all_three",
                 R"({"cloud":{"server":"https://relay.example.com","topic":"room-7","token":"tok-5b2e-SEKRIT-91"}})",
                 "https://relay.example.com", "room-7", "tok-5b2e-SEKRIT-91"},
        FillCase{"only_the_room", R"({"cloud":{"topic":"room-2"}})", "", "room-2", ""},
        FillCase{"no_cloud", R"({"receiver_mode":"anchor"})", "", "", ""},
        FillCase{"cloud_not_an_object", R"({"cloud":"https://relay.example.com"})", "", "", ""},
        FillCase{"values_not_texts", R"({"cloud":{"server":8765,"topic":null,"token":{"t":"x"}}})", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionDialogTest, TheTokenShowsOnlyWhileAskedForAndNeverInATip) {
  live::ConfigTree cfg(Json{{"cloud", {{"server", "https://relay.example.com"}, {"topic", "r"}, {"token", TOKEN}}}});
  open(cfg);
  auto* show = dialog()->findChild<QCheckBox*>("show_token");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->text(), "显示");
  EXPECT_EQ(edit("token")->echoMode(), QLineEdit::Password);
  show->click();
  EXPECT_EQ(edit("token")->echoMode(), QLineEdit::Normal);
  show->click();
  EXPECT_EQ(edit("token")->echoMode(), QLineEdit::Password);
  const QString token = QString::fromStdString(TOKEN);
  QList<QWidget*> widgets = dialog()->findChildren<QWidget*>();
  // findChildren() leaves out the object it is called on, so the dialog is added to have its own
  // title and tips checked too.
  widgets.append(dialog());
  for (QWidget* w : widgets) {
    for (const QString& tip : {w->toolTip(), w->statusTip(), w->whatsThis(), w->accessibleName(),
                               w->accessibleDescription(), w->windowTitle()}) {
      EXPECT_FALSE(tip.contains(token)) << w->objectName().toStdString();
    }
  }
}

TEST_F(ConnectionDialogTest, TheFooterButtonsStandEightPixelsApart) {
  live::ConfigTree cfg;
  open(cfg);
  auto* test = button("test_connection");
  auto* save = button("save");
  auto* cancel = button("cancel");
  ASSERT_TRUE(test && save && cancel);
  EXPECT_EQ(test->text(), "测试连接");
  EXPECT_EQ(save->text(), "保存");
  EXPECT_EQ(cancel->text(), "取消");
  // QRect::right() is the last pixel inside the rectangle, hence the extra 1. If one button ends
  // at pixel 99 and the next starts at 108, the gap is 108 - 99 - 1 = 8.
  EXPECT_EQ(save->geometry().left() - test->geometry().right() - 1, 8);
  EXPECT_EQ(cancel->geometry().left() - save->geometry().right() - 1, 8);
  // The default button is what Enter in a text field presses; EnterSaves relies on it.
  EXPECT_TRUE(save->isDefault());
}

// --- validation ---

struct RefusedCase {
  const char* name;
  const char* server;
  const char* topic;
  const char* token;
  // Compared in full, so the wording here and in the dialog must change together.
  const char* problem;  // the result line
  // The object name, as edit() takes it.
  const char* field;    // the field that gets the focus
};

class ConnectionDialogRefuses : public ConnectionDialogTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(ConnectionDialogRefuses, NamesTheFieldMovesThereAndSavesNothing) {
  const auto& c = GetParam();
  // Differs from the entered values, so even a partial write into cfg would show up in the
  // snapshot comparison below.
  const Json start = Json::parse(R"({"receiver_mode":"anchor","cloud":{"server":"http://127.0.0.1:1","topic":"old"}})");
  live::ConfigTree cfg(start);
  open(cfg);
  fill(QString::fromUtf8(c.server), QString::fromUtf8(c.topic), QString::fromUtf8(c.token));
  auto* elsewhere = dialog()->findChild<QCheckBox*>("show_token");  // where no case sends the focus

  // "测试连接" checks first too: no request, no thread. Only refused values
  // are tried against it, so nothing ever leaves this machine.
  elsewhere->setFocus();
  button("test_connection")->click();
  EXPECT_EQ(result(), QString::fromUtf8(c.problem));
  EXPECT_EQ(dialog()->focusWidget(), edit(c.field));
  EXPECT_FALSE(dialog()->test_running());
  EXPECT_FALSE(test_thread_alive());
  EXPECT_TRUE(button("test_connection")->isEnabled());

  // Focus and result line still hold the outcome of the first click. Without this reset, a save
  // button that did nothing would pass the same two checks.
  elsewhere->setFocus();
  dialog()->findChild<QLabel*>("result")->clear();
  button("save")->click();
  EXPECT_EQ(result(), QString::fromUtf8(c.problem));
  EXPECT_EQ(dialog()->focusWidget(), edit(c.field));
  EXPECT_TRUE(dialog()->isVisible());
  EXPECT_NE(dialog()->result(), QDialog::Accepted);
  EXPECT_EQ(cfg.snapshot(), start);
  EXPECT_FALSE(file_tree()) << "persisted after a refused save";
  EXPECT_EQ(saved_calls_, 0);
}

// Shared by the cases without a usable scheme and by "all_wrong", where the address is reported
// before the room and the token.
const char* const SCHEME = "中继服务器地址必须以 http:// 或 https:// 开头";

// Port 99999 is above 65535 and makes the address malformed, while port 0 is well formed and gets
// a message of its own. In "c1_control_in_token" the literal is split because a hex escape takes
// every hex digit that follows: unsplit, the "e" of "en" would become part of \x85. The two bytes
// \xc2\x85 are the UTF-8 form of U+0085.
INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogRefuses,
    testing::Values(
        // The address.
        RefusedCase{"empty_address", "", "r", "t", "请填写中继服务器地址", "server"},
        RefusedCase{"blank_address", "   ", "r", "t", "请填写中继服务器地址", "server"},
        RefusedCase{"no_scheme", "relay.example.com", "r", "t", SCHEME, "server"},
        RefusedCase{"ftp", "ftp://relay.example.com", "r", "t", SCHEME, "server"},
        RefusedCase{"scheme_without_slashes", "http:relay.example.com", "r", "t", SCHEME, "server"},
        RefusedCase{"no_host", "https://", "r", "t", "中继服务器地址缺少主机名", "server"},
        RefusedCase{"user_and_password", "https://user:pw@relay.example.com", "r", "t",
                    "中继服务器地址不能包含用户名或密码", "server"},
        RefusedCase{"empty_user_info", "https://@relay.example.com", "r", "t", "中继服务器地址不能包含用户名或密码",
                    "server"},
        RefusedCase{"query", "https://relay.example.com/?room=1", "r", "t", "中继服务器地址不能包含查询参数（?）",
                    "server"},
        RefusedCase{"fragment", "https://relay.example.com/#top", "r", "t", "中继服务器地址不能包含片段（#）", "server"},
        RefusedCase{"port_out_of_range", "http://relay.example.com:99999", "r", "t", "中继服务器地址格式无效",
                    "server"},
        RefusedCase{"port_zero", "http://relay.example.com:0", "r", "t", "中继服务器地址的端口无效", "server"},
        RefusedCase{"blank_in_host", "http://relay example.com", "r", "t", "中继服务器地址格式无效", "server"},
        RefusedCase{"control_in_address", "http://relay.example.com/\x01", "r", "t",
                    "中继服务器地址不能包含控制字符", "server"},
        // The room.
        RefusedCase{"empty_room", "http://h", "", "t", "请填写房间", "topic"},
        RefusedCase{"blank_room", "http://h", " \t ", "t", "请填写房间", "topic"},
        RefusedCase{"line_break_in_room", "http://h", "room\n1", "t", "房间不能包含控制字符", "topic"},
        RefusedCase{"escape_in_room", "http://h", "room\x1b", "t", "房间不能包含控制字符", "topic"},
        // The token.
        RefusedCase{"empty_token", "http://h", "r", "", "请填写房间令牌", "token"},
        RefusedCase{"blank_token", "http://h", "r", "\n \t", "请填写房间令牌", "token"},
        RefusedCase{"line_break_in_token", "http://h", "r", "tok\nen", "房间令牌不能包含控制字符", "token"},
        RefusedCase{"delete_in_token", "http://h", "r", "tok\x7f", "房间令牌不能包含控制字符", "token"},
        RefusedCase{"c1_control_in_token", "http://h", "r", "tok\xc2\x85" "en", "房间令牌不能包含控制字符", "token"},
        // Several wrong: the first in row order is named.
        RefusedCase{"all_wrong", "relay", "", "", SCHEME, "server"},
        RefusedCase{"room_and_token_wrong", "http://h", "", "", "请填写房间", "topic"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first three values are typed, the last three are what cfg must hold afterwards.
struct AcceptedCase {
  const char* name;
  const char* server;
  const char* topic;
  const char* token;
  const char* saved_server;
  const char* saved_topic;
  const char* saved_token;
};

class ConnectionDialogAccepts : public ConnectionDialogTest, public testing::WithParamInterface<AcceptedCase> {};

TEST_P(ConnectionDialogAccepts, StoresTheTrimmedValues) {
  const auto& c = GetParam();
  live::ConfigTree cfg;
  open(cfg);
  fill(QString::fromUtf8(c.server), QString::fromUtf8(c.topic), QString::fromUtf8(c.token));
  button("save")->click();
  EXPECT_TRUE(result().isEmpty()) << result().toStdString();
  EXPECT_EQ(dialog()->result(), QDialog::Accepted);
  EXPECT_EQ(saved_calls_, 1);
  // Compares the whole cloud object, so a surplus member fails as much as a wrong value. The tree
  // started empty, which means the save had to create cloud.
  EXPECT_EQ(cfg.get({"cloud"}), (Json{{"server", c.saved_server}, {"topic", c.saved_topic}, {"token", c.saved_token}}));
}

// Trimming touches the ends only: "room 1" keeps its inner blank. Addresses are otherwise stored
// as entered, with capitals and a trailing "/" left alone.
INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogAccepts,
    testing::Values(
        // Trimmed at both ends: blanks, tabs, line breaks.
        AcceptedCase{"trimmed", "  http://127.0.0.1:8765  ", "\troom-001 ", "\n tok-1 \r\n", "http://127.0.0.1:8765",
                     "room-001", "tok-1"},
        AcceptedCase{"https_port_and_path", "https://relay.example.com:8443/relay/", "房间一", "t",
                     "https://relay.example.com:8443/relay/", "房间一", "t"},
        AcceptedCase{"scheme_in_capitals", "HTTPS://Relay.Example.com", "r", "t", "HTTPS://Relay.Example.com", "r",
                     "t"},
        AcceptedCase{"ipv6_literal", "http://[::1]:8765", "r", "t", "http://[::1]:8765", "r", "t"},
        AcceptedCase{"blank_inside_the_room", "http://h", "room 1", "t", "http://h", "room 1", "t"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- saving ---

struct SaveCase {
  const char* name;
  const char* start;
  const char* expected;
};

class ConnectionDialogSave : public ConnectionDialogTest, public testing::WithParamInterface<SaveCase> {};

TEST_P(ConnectionDialogSave, WritesTheThreeValuesKeepsTheRestAndPersistsOwnerOnly) {
  const auto& c = GetParam();
  live::ConfigTree cfg(Json::parse(c.start));
  open(cfg);
  // All three values carry blanks around them, so the expected trees also show that the trimmed
  // form is what reaches the file.
  fill("  https://relay.example.com:8443/r  ", " room-9 ", "\t" + QString::fromStdString(TOKEN) + " \n");
  button("save")->click();

  const Json expected = Json::parse(c.expected);
  EXPECT_EQ(cfg.snapshot(), expected);
  EXPECT_EQ(dialog()->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog()->isVisible());
  EXPECT_EQ(saved_calls_, 1);
  // The dialog has to be accepted before it calls on_saved; an owner may read result() in the
  // callback.
  EXPECT_EQ(result_when_told_, QDialog::Accepted);
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(tree_when_told_) << "not persisted when on_saved ran";
  EXPECT_EQ(*tree_when_told_, expected);
  EXPECT_EQ(file_tree(), expected);
  EXPECT_EQ(file_mode(live::default_config_path()), 0600u);
}

// Members beside the three, such as "extra", survive inside cloud. A cloud that is a text or null
// cannot take members and is replaced by an object, while its neighbours, such as "x", stay.
INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogSave,
    testing::Values(
        SaveCase{"cloud_with_more_members",
                 R"({"receiver_mode":"anchor","cloud":{"server":"http://old:1","extra":{"k":1},"topic":"old","token":"x"},
                     "remote_max_windows":2})",
                 R"({"receiver_mode":"anchor","cloud":{"server":"https://relay.example.com:8443/r","extra":{"k":1},
                     "topic":"room-9","token":"tok-5b2e-SEKRIT-91"},"remote_max_windows":2})"},
        SaveCase{"no_cloud", R"({"receiver_mode":"anchor"})",
                 R"({"receiver_mode":"anchor","cloud":{"server":"https://relay.example.com:8443/r","topic":"room-9",
                     "token":"tok-5b2e-SEKRIT-91"}})"},
        SaveCase{"cloud_a_text", R"({"cloud":"http://old:1","x":[1,2]})",
                 R"({"cloud":{"server":"https://relay.example.com:8443/r","topic":"room-9","token":"tok-5b2e-SEKRIT-91"},
                     "x":[1,2]})"},
        SaveCase{"cloud_null", R"({"cloud":null})",
                 R"({"cloud":{"server":"https://relay.example.com:8443/r","topic":"room-9","token":"tok-5b2e-SEKRIT-91"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionDialogTest, EnterSaves) {
  live::ConfigTree cfg;
  open(cfg);
  fill("http://127.0.0.1:8765", "room-1", "t-1");
  // The key goes to a text field, not to the button, so the save has to come about through the
  // default button.
  QTest::keyClick(edit("topic"), Qt::Key_Return);
  EXPECT_EQ(dialog()->result(), QDialog::Accepted);
  EXPECT_EQ(saved_calls_, 1);
  EXPECT_EQ(cfg.get({"cloud", "topic"}), Json("room-1"));
  EXPECT_EQ(file_tree(), cfg.snapshot());
}

// A save that does not reach the disk keeps the dialog open and says so;
// the values are in cfg all the same (the running program uses them).
struct PersistFailure {
  const char* name;
  bool module_missing;  // false: the module is there, the file cannot be written
  const char* shown;    // the start of the result line
};

class ConnectionDialogPersistFailure : public ConnectionDialogTest,
                                       public testing::WithParamInterface<PersistFailure> {};

TEST_P(ConnectionDialogPersistFailure, StaysOpenAndSaysWhy) {
  const auto& c = GetParam();
  const fs::path dir = security_support::scratch("connection-persist");
  auto& registry = live::ModuleRegistry::instance();
  // A copy, needed because the search path belongs to the process-wide registry and outlasts this
  // test.
  const auto search_path = registry.search_path();
  // Filled in one of the two cases only. It is declared at this level so that the changed variable
  // is still in force when the save runs.
  std::optional<EnvGuard> config;
  if (c.module_missing) {
    registry.remove(live::UTILS_MODULE);
    // Taking the module out is not enough if the registry can find one on its search path, so the
    // path names a directory that this test does not create.
    registry.set_search_path({(dir / "no-modules-here").string()});
  } else {
    // The file would go under a plain file, where no file can be.
    std::ofstream(dir / "plain") << "a file, not a directory";
    // A path below a regular file cannot be opened whatever the user's rights are. Plain
    // permission bits would not stop a test run as root.
    config.emplace("LIVE_RECEIVER_CONFIG", (dir / "plain" / "config.json").string());
  }

  live::ConfigTree cfg(Json{{"receiver_mode", "anchor"}});
  open(cfg);
  fill("http://127.0.0.1:8765", "room-1", QString::fromStdString(TOKEN));
  button("save")->click();
  // Put back as soon as the save has been tried. The module itself needs no such step here: the
  // next SetUp enters it again.
  registry.set_search_path(search_path);

  // Only the start is compared, since the text after the opening bracket gives the reason and may
  // vary with the system.
  EXPECT_TRUE(result().startsWith(QString::fromUtf8(c.shown))) << result().toStdString();
  EXPECT_FALSE(result().contains(QString::fromStdString(TOKEN)));
  EXPECT_TRUE(dialog()->isVisible());
  EXPECT_NE(dialog()->result(), QDialog::Accepted);
  EXPECT_EQ(saved_calls_, 0);
  EXPECT_EQ(cfg.get({"cloud"}), (Json{{"server", "http://127.0.0.1:8765"}, {"topic", "room-1"}, {"token", TOKEN}}));
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogPersistFailure,
    testing::Values(PersistFailure{"file_cannot_be_written", false, "保存失败：无法写入配置文件（"},
                    PersistFailure{"no_utils_module", true, "保存失败：找不到或无法加载保存配置的模块 utils"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- leaving without saving ---

struct LeaveCase {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing; each gets the
  // open dialog.
  void (*leave)(ConnectionDialog&);
};

class ConnectionDialogLeave : public ConnectionDialogTest, public testing::WithParamInterface<LeaveCase> {};

TEST_P(ConnectionDialogLeave, SavesNothing) {
  const Json start = Json::parse(R"({"cloud":{"server":"http://127.0.0.1:1","topic":"old","token":"old"}})");
  live::ConfigTree cfg(start);
  open(cfg);
  fill("https://relay.example.com", "new-room", QString::fromStdString(TOKEN));
  GetParam().leave(*dialog());
  QApplication::processEvents();
  EXPECT_FALSE(dialog()->isVisible());
  // Rejected is 0, the code a fresh QDialog already has, so this line alone would also hold for an
  // untouched dialog. The check that the window is hidden shows that it was really left.
  EXPECT_EQ(dialog()->result(), QDialog::Rejected);
  EXPECT_EQ(cfg.snapshot(), start);
  EXPECT_FALSE(file_tree());
  EXPECT_EQ(saved_calls_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogLeave,
    testing::Values(LeaveCase{"cancel", [](ConnectionDialog& d) { d.findChild<QPushButton*>("cancel")->click(); }},
                    LeaveCase{"escape", [](ConnectionDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
                    LeaveCase{"window_close", [](ConnectionDialog& d) { d.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the connection test ---

struct ProbeCase {
  const char* name;
  bool listens;        // false: a loopback port where nothing listens
  int status;
  // Status and body go unused when listens is false, as no relay is started.
  std::string body;
  std::string shown;   // the result line at the end
};

class ConnectionDialogProbe : public ConnectionDialogTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ConnectionDialogProbe, AsksTheRelayWithTheEnteredValuesAndSaysWhatItAnswered) {
  const auto& c = GetParam();
  std::optional<FakeRelay> relay;
  // Used as it stands when nothing is to listen; otherwise the running relay's address replaces
  // it.
  std::string base = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  if (c.listens) {
    relay.emplace();
    relay->reply("/alerts/poll", {c.status, c.body});
    base = relay->base();
  }
  // Saved and entered values differ in all three places, so the request shows which ones were
  // used. A test that took them from cfg would go to port 1 and never reach the relay.
  const Json start = Json::parse(R"({"cloud":{"server":"http://127.0.0.1:1","topic":"saved-room","token":"saved"}})");
  live::ConfigTree cfg(start);
  open(cfg);
  // Blanks and a trailing "/" as a user might paste them.
  fill(" " + QString::fromStdString(base) + "/ ", "  room-42 ", QString::fromStdString(TOKEN) + "\t");
  button("test_connection")->click();
  // The click returned at once; the outcome comes through the event loop.
  EXPECT_EQ(result(), RUNNING);
  // Disabled for as long as the test runs, so a second click cannot start another one beside it.
  EXPECT_FALSE(button("test_connection")->isEnabled());
  EXPECT_TRUE(dialog()->test_running());

  // The outcome arrives as an event, so a wait that did not process events would never see it. The
  // 20 seconds only bound a hang.
  ASSERT_TRUE(wait_processing_events([&] { return !dialog()->test_running(); }, 20s));
  EXPECT_EQ(result().toStdString(), c.shown);
  EXPECT_FALSE(result().contains(QString::fromStdString(TOKEN)));
  EXPECT_TRUE(button("test_connection")->isEnabled());
  // Once test_running() turns false, the worker thread must have ended, not merely have reported
  // its result.
  EXPECT_FALSE(test_thread_alive());
  // Testing saves nothing.
  EXPECT_EQ(cfg.snapshot(), start);
  EXPECT_FALSE(file_tree());
  EXPECT_EQ(saved_calls_, 0);
  EXPECT_TRUE(dialog()->isVisible());
  if (!relay) return;
  const auto requests = relay->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The address was entered with a trailing "/". Exact equality shows that joining it to the path
  // did not give "//alerts/poll".
  EXPECT_EQ(requests[0].path, receiver::CONNECTION_TEST_PATH);
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body.value("topic", ""), "room-42");
  EXPECT_EQ(body.value("token", ""), TOKEN);
  // Here and on the next line the fallback differs from the expected value (0 against -1, then -1
  // against 0), so a member missing from the request fails the check.
  EXPECT_EQ(body.value("after", 0), -1);
  EXPECT_EQ(body.value("wait", -1), 0);
}

// A 403 shows the relay's own error text when the body is JSON with one, and the bare status when
// it is not. A reply with status 200 still counts as a failure if "ok" is false. In the echo case
// both occurrences of the token must turn into ***, not just the first.
INSTANTIATE_TEST_SUITE_P(
    ConnectionDialog, ConnectionDialogProbe,
    testing::Values(
        ProbeCase{"room_and_token_accepted", true, 200, R"({"ok":true,"alerts":[],"last":0,"epoch":"e1"})",
                  "连接成功：房间和令牌有效"},
        // The development relay's answer to a wrong room or token.
        ProbeCase{"refused_with_403", true, 403, R"({"ok":false,"error":"房间或令牌错误"})",
                  "连接失败：房间或令牌错误"},
        ProbeCase{"refused_with_403_without_json", true, 403, "<html>forbidden</html>",
                  "连接失败：中继服务器返回 HTTP 403"},
        ProbeCase{"refused_in_the_reply", true, 200, R"({"ok":false,"error":"房间或令牌错误"})",
                  "连接失败：房间或令牌错误"},
        // A relay that echoes the request: the token never reaches the screen.
        ProbeCase{"relay_echoes_the_token", true, 200,
                  R"({"ok":false,"error":"令牌 tok-5b2e-SEKRIT-91 无效，再试 tok-5b2e-SEKRIT-91"})",
                  "连接失败：令牌 *** 无效，再试 ***"},
        ProbeCase{"not_json", true, 200, "<html>proxy</html>", "连接失败：中继服务器的回复不是 JSON"},
        ProbeCase{"nothing_listens", false, 0, "", "连接失败：无法连接中继服务器"}),
    [](const auto& info) { return std::string(info.param.name); });

// A relay reply held until the test lets it go: the request is still open
// while the dialog is closed. wait() runs on the relay's handler thread,
// release() on the test's.
struct HeldReply {
  // Guards open; arrived is atomic and is read without it.
  std::mutex mutex;
  std::condition_variable opened;
  // Never goes back to false, so a release() that comes before wait() is not lost and calling it
  // again does no harm.
  bool open = false;
  // Tells the test that the request has reached the relay, the earliest moment at which closing
  // the dialog really cuts off a request in flight.
  std::atomic<bool> arrived{false};

  // Sets arrived before it blocks; the other way round, the test would wait for a signal that
  // comes only after its own release. The predicate covers spurious wake-ups and a release that
  // came first.
  ScriptedReply wait() {
    arrived = true;
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
    return {200, R"({"ok":true})"};
  }
  // open changes under the mutex, so a handler that has just found it false cannot miss the
  // notification that follows.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// Lets the held reply go at scope end, before the relay (declared earlier)
// stops and waits for its handlers.
struct ReleaseAtEnd {
  std::shared_ptr<HeldReply> held;
  // A destructor also runs when a failed ASSERT returns early, which a release() call at the end
  // of the test would not. Without it, the relay's handler would stay blocked.
  ~ReleaseAtEnd() { held->release(); }
};

class ConnectionDialogClosedMidTest : public ConnectionDialogTest, public testing::WithParamInterface<bool> {};

TEST_P(ConnectionDialogClosedMidTest, NeitherCrashesNorLeavesTheWorkerBehind) {
  const bool destroy_at_once = GetParam();
  FakeRelay relay;
  auto held = std::make_shared<HeldReply>();
  // The handler holds its own share of the reply state, so that state stays valid for as long as
  // the relay may call it.
  relay.reply_with("/alerts/poll", [held](const httplib::Request&) { return held->wait(); });
  ReleaseAtEnd release{held};

  live::ConfigTree cfg;
  open(cfg);
  fill(QString::fromStdString(relay.base()), "room-42", QString::fromStdString(TOKEN));
  button("test_connection")->click();
  ASSERT_TRUE(wait_processing_events([&] { return held->arrived.load(); }, 20s));
  // The relay holds the request and the UI thread is still at work.
  EXPECT_EQ(result(), RUNNING);
  EXPECT_TRUE(dialog()->test_running());
  EXPECT_TRUE(test_thread_alive());

  button("cancel")->click();
  EXPECT_FALSE(dialog()->isVisible());
  EXPECT_EQ(dialog()->result(), QDialog::Rejected);
  // Leaving clears the "running" line, so a dialog that is kept does not show a test nobody waits
  // for.
  EXPECT_TRUE(result().isEmpty());

  if (destroy_at_once) {
    // Destroyed with the request still held at the relay.
    QPointer<QLabel> label = dialog()->findChild<QLabel*>("result");
    destroy_dialog();
    // The label is a child of the dialog and dies with it; QPointer then turns null instead of
    // dangling.
    EXPECT_FALSE(label);
    // The reply is still held here, since it is released only at the end of the scope. The
    // dialog's destructor therefore has to cut the request short and see the thread end; waiting
    // for the relay's answer would get it nowhere.
    EXPECT_FALSE(test_thread_alive());
    QApplication::processEvents();  // anything the worker posted went with the dialog
    return;
  }
  // Kept: the cut-short request reports back, and its outcome is dropped.
  ASSERT_TRUE(wait_processing_events([&] { return !dialog()->test_running(); }, 20s));
  EXPECT_TRUE(result().isEmpty()) << result().toStdString();
  // Usable again although the outcome was dropped, so the dialog can be shown and tested once
  // more.
  EXPECT_TRUE(button("test_connection")->isEnabled());
  EXPECT_FALSE(test_thread_alive());
  EXPECT_EQ(cfg.snapshot(), Json::object());
}

INSTANTIATE_TEST_SUITE_P(ConnectionDialog, ConnectionDialogClosedMidTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "destroyed_at_once" : "kept"; });

// --- the token and the log ---

TEST_F(ConnectionDialogTest, TheTokenIsNeverLoggedNorShown) {
  // Comes before the dialog, so the records from its opening are captured as well.
  ChannelCapture capture;
  FakeRelay relay;
  live::ConfigTree cfg;
  open(cfg);
  const QString token = QString::fromStdString(TOKEN);
  // Each click overwrites the result line, so every text is kept for the check at the end.
  std::vector<QString> shown;

  // A token refused for a line break in it.
  fill(QString::fromStdString(relay.base()), "room-42", token + "\n" + token);
  // This input contains the token twice around a line break. A message that quoted the refused
  // value would give it away.
  button("save")->click();
  shown.push_back(result());
  // Tests against a relay that accepts, one that refuses, one that echoes.
  fill(QString::fromStdString(relay.base()), "room-42", token);
  for (const ScriptedReply& reply : {ScriptedReply{200, R"({"ok":true})"},
                                     ScriptedReply{403, R"({"ok":false,"error":"房间或令牌错误"})"},
                                     ScriptedReply{200, R"({"ok":false,"error":"bad tok-5b2e-SEKRIT-91"})"}}) {
    // The reply is replaced before each click, and the wait below finishes one test before the
    // next begins, so each click meets its own answer.
    relay.reply("/alerts/poll", reply);
    button("test_connection")->click();
    ASSERT_TRUE(wait_processing_events([&] { return !dialog()->test_running(); }, 20s));
    shown.push_back(result());
  }
  // And the save.
  button("save")->click();
  ASSERT_EQ(dialog()->result(), QDialog::Accepted);
  // Three tests make three requests; neither the refused save nor the final one contacts the relay
  // at this path.
  EXPECT_EQ(relay.count("/alerts/poll"), 3u);

  for (const QString& text : shown) EXPECT_FALSE(text.contains(token)) << text.toStdString();
  const auto records = capture.records();
  int about_the_room = 0;
  for (const auto& r : records) {
    EXPECT_EQ(r.text.find(TOKEN), std::string::npos) << r.channel << ": " << r.text;
    // Adds 1 for a record that mentions the room, however often it does so. This keeps the loop
    // honest: with nothing captured, the token check above would pass without having looked at any
    // text.
    about_the_room += r.text.find("room-42") != std::string::npos;
  }
  // Three tests and one save were logged: the capture did see the dialog.
  EXPECT_EQ(about_the_room, 4) << records.size() << " records";
}

}  // namespace
