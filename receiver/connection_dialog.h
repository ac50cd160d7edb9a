#pragma once
// The dialog "连接设置": the relay address, the room and the room's token,
// written into `cfg` under `cloud` and persisted. Until it existed a new user
// had to edit the JSON file by hand.
//
// Thread: the UI thread owns the dialog and runs every member. "测试连接"
// sends its one request from a worker thread of the dialog's own, so the
// window stays responsive while a slow relay holds the request; the worker
// posts its outcome back to the UI thread and is joined before the dialog
// goes.
//
// The token is a secret: it is never logged, never put in a tooltip or in
// the result line, and shown in clear only while "显示" is checked.
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "launcher/config_tree.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace receiver {

// The request "测试连接" makes: one poll that takes nothing and waits for
// nothing, so it proves the address, the room and the token, and no more.
inline constexpr const char* CONNECTION_TEST_PATH = "/alerts/poll";
inline constexpr double CONNECTION_TEST_TIMEOUT_S = 10;
// The worker's name in the system's thread list (at most 15 bytes).
inline constexpr const char* CONNECTION_TEST_THREAD = "conn-test";

class ConnectionDialog : public QDialog {
 public:
  // `cfg` must outlive the dialog. The fields start from cfg's `cloud`.
  ConnectionDialog(live::ConfigTree& cfg, QWidget* parent = nullptr);
  // Cuts a running test short and joins its worker; that waits until the
  // HTTP client notices, about a second at most.
  ~ConnectionDialog() override;
  ConnectionDialog(const ConnectionDialog&) = delete;
  ConnectionDialog& operator=(const ConnectionDialog&) = delete;

  // UI thread, after the values are in cfg, persisted, and the dialog has
  // been accepted (the owner restarts the relay feed here).
  std::function<void()> on_saved;

  // "保存" (and Enter): checks the fields, writes them into cfg, persists,
  // accepts. An invalid field or a failed persist keeps the dialog open and
  // says why in the result line.
  void save();
  // "测试连接": checks the fields and starts the request with the entered
  // values; returns at once. Nothing is saved.
  void test_connection();
  // Whether a test's worker has not reported back yet.
  bool test_running() const { return probe_ != nullptr; }

  // Every way out (保存, 取消, Escape, the window's close) ends here: a
  // running test is cut short and its outcome dropped.
  void done(int result) override;

 private:
  struct Values;
  struct Probe;
  enum class Tone { plain, busy, good, bad };

  // The trimmed fields, or nothing after telling the user what is wrong
  // and moving the focus to that field.
  std::optional<Values> _checked_values();
  // UI thread, posted by the worker as its last act.
  void _test_finished(const std::shared_ptr<Probe>& probe, const std::optional<std::string>& error);
  void _show_result(Tone tone, const QString& text);

  live::ConfigTree& cfg_;
  QLineEdit* server_ = nullptr;
  QLineEdit* topic_ = nullptr;
  QLineEdit* token_ = nullptr;
  QCheckBox* show_token_ = nullptr;
  QPushButton* test_button_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QLabel* result_ = nullptr;

  // The running test's shared state (its abort flag); null when none runs.
  std::shared_ptr<Probe> probe_;
  std::thread worker_;
};

}  // namespace receiver
