#include "receiver/connection_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "anchor/relay_settings.h"
#include "anchor/ui_fonts.h"
#include "launcher/logging.h"
#include "launcher/module_registry.h"
#include "launcher/utils_module.h"
#include "receiver/relay_poll.h"

namespace receiver {

using live::anchor::ui_font;

struct ConnectionDialog::Values {
  std::string server;
  std::string topic;
  std::string token;
};

// What the dialog and its worker share about one test. The worker holds its
// own reference, so the state outlives whichever side lets go first.
struct ConnectionDialog::Probe {
  std::atomic<bool> abort{false};  // set by the UI thread when the dialog closes or goes
  std::string server;              // for the log record (no user-info: the check refuses it)
  std::string topic;
  std::string token;               // only to mask it in texts a relay sent back
};

namespace {

// The three fields in their row order: the member of `cloud` each one edits
// (also the field's object name), its label and the example shown while it
// is empty.
struct FieldRow {
  const char* key;
  const char* label;
  const char* placeholder;
};

constexpr FieldRow FIELDS[] = {
    {"server", "中继服务器地址", "https://relay.example.com"},
    {"topic", "房间", "room-001"},
    {"token", "房间令牌", ""},
};

const char* const TEST_RUNNING_TEXT = "正在测试连接…";
const char* const TEST_SUCCEEDED_TEXT = "连接成功：房间和令牌有效";
const char* const TEST_FAILED_PREFIX = "连接失败：";
const char* const SAVE_FAILED_PREFIX = "保存失败：";

std::shared_ptr<spdlog::logger> host_log() { return live::log_channel(live::HOST_CHANNEL); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// A text from outside (the relay's error, an exception) with every
// occurrence of the token replaced: a relay that echoes the request back
// must not put the secret on the screen or into the log.
std::string masked(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "***");
  }
  return text;
}

bool has_control_character(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The room and the token: anything printable, but something. A control
// character (a pasted line break, say) would only ever make the relay say no.
std::optional<QString> text_problem(const QString& text, const char* label) {
  if (text.isEmpty()) return QString("请填写%1").arg(QString::fromUtf8(label));
  if (has_control_character(text)) return QString("%1不能包含控制字符").arg(QString::fromUtf8(label));
  return std::nullopt;
}

// The relay address: http or https, a host, optionally a port and a path.
// User-info would put a password into the configuration and the log; a
// query or a fragment would end up in the middle of every request address,
// since the request paths are appended to this text.
std::optional<QString> server_problem(const QString& text) {
  if (text.isEmpty()) return QString("请填写中继服务器地址");
  if (has_control_character(text)) return QString("中继服务器地址不能包含控制字符");
  if (!text.startsWith("http://", Qt::CaseInsensitive) && !text.startsWith("https://", Qt::CaseInsensitive)) {
    return QString("中继服务器地址必须以 http:// 或 https:// 开头");
  }
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return QString("中继服务器地址格式无效");
  if (url.host().isEmpty()) return QString("中继服务器地址缺少主机名");
  if (url.port() == 0) return QString("中继服务器地址的端口无效");
  // "http://@host" has empty user-info but still an "@" in its authority.
  if (!url.userInfo().isEmpty() || url.authority().contains('@')) {
    return QString("中继服务器地址不能包含用户名或密码");
  }
  if (url.hasQuery()) return QString("中继服务器地址不能包含查询参数（?）");
  if (url.hasFragment()) return QString("中继服务器地址不能包含片段（#）");
  return std::nullopt;
}

// A stored member shown as it is; anything but a text shows empty.
QString stored_text(const live::Json& cloud, const char* key) {
  if (!cloud.is_object()) return {};
  const auto it = cloud.find(key);
  return it != cloud.end() && it->is_string() ? q(it->get<std::string>()) : QString();
}

QPushButton* footer_button(const char* text, const char* object_name, const char* fill, bool bold,
                           QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(object_name);
  b->setFlat(true);
  b->setFont(ui_font(10, bold));
  b->setStyleSheet(QString("QPushButton{background:%1; color:white; border:none; padding:7px 18px;}"
                           "QPushButton:disabled{background:#cbd5e1;}")
                       .arg(fill));
  // Enter belongs to "保存" whichever button has the focus.
  b->setAutoDefault(false);
  return b;
}

void name_this_thread() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), CONNECTION_TEST_THREAD);
#endif
}

}  // namespace

ConnectionDialog::ConnectionDialog(live::ConfigTree& cfg, QWidget* parent) : QDialog(parent), cfg_(cfg) {
  setWindowTitle("连接设置");
  setObjectName("connection_settings");
  setStyleSheet("QDialog#connection_settings{background:#f4f7fb;}");
  setMinimumWidth(480);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 16, 20, 14);
  outer->setSpacing(0);
  auto* heading = new QLabel("连接设置", this);
  heading->setFont(ui_font(14, true));
  heading->setStyleSheet("color:#0f172a;");
  outer->addWidget(heading);
  outer->addSpacing(3);
  auto* sub = new QLabel("中继服务器、房间和房间令牌决定从哪里接收报警", this);
  sub->setFont(ui_font(9));
  sub->setStyleSheet("color:#64748b;");
  outer->addWidget(sub);
  outer->addSpacing(12);

  const live::Json cloud = cfg_.get({"cloud"}).value_or(live::Json::object());
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  QLineEdit** edits[] = {&server_, &topic_, &token_};
  int row = 0;
  for (const FieldRow& field : FIELDS) {
    auto* name = new QLabel(QString::fromUtf8(field.label), this);
    name->setFont(ui_font(10));
    name->setStyleSheet("color:#1f2937;");
    auto* edit = new QLineEdit(stored_text(cloud, field.key), this);
    edit->setObjectName(field.key);
    edit->setFont(ui_font(10));
    edit->setPlaceholderText(QString::fromUtf8(field.placeholder));
    edit->setMinimumWidth(300);
    name->setBuddy(edit);
    grid->addWidget(name, row, 0);
    grid->addWidget(edit, row, 1);
    *edits[row] = edit;
    ++row;
  }
  token_->setEchoMode(QLineEdit::Password);
  show_token_ = new QCheckBox("显示", this);
  show_token_->setObjectName("show_token");
  show_token_->setFont(ui_font(9));
  grid->addWidget(show_token_, 2, 2);
  QObject::connect(show_token_, &QCheckBox::toggled, this,
                   [this](bool shown) { token_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
  grid->setColumnStretch(1, 1);
  outer->addLayout(grid);
  outer->addSpacing(10);

  result_ = new QLabel(this);
  result_->setObjectName("result");
  result_->setFont(ui_font(9));
  result_->setWordWrap(true);
  result_->setMinimumHeight(36);
  result_->setTextFormat(Qt::PlainText);  // relay texts are shown, never interpreted
  outer->addWidget(result_);
  outer->addStretch(1);

  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(0, 6, 0, 0);
  footer->setSpacing(0);  // the 8 between the buttons is the only gap
  footer->addStretch(1);
  test_button_ = footer_button("测试连接", "test_connection", "#0f766e", false, this);
  save_button_ = footer_button("保存", "save", "#0ea5e9", true, this);
  cancel_button_ = footer_button("取消", "cancel", "#64748b", false, this);
  save_button_->setDefault(true);
  footer->addWidget(test_button_);
  footer->addSpacing(8);
  footer->addWidget(save_button_);
  footer->addSpacing(8);
  footer->addWidget(cancel_button_);
  outer->addLayout(footer);

  QObject::connect(test_button_, &QPushButton::clicked, this, [this] { test_connection(); });
  QObject::connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  // Escape reaches QDialog's own handling, which rejects like "取消" does.
  QObject::connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
}

ConnectionDialog::~ConnectionDialog() {
  if (probe_) probe_->abort = true;
  // The worker posts to this object; once joined, nothing refers to it but
  // that queued call, which QObject drops with the object.
  if (worker_.joinable()) worker_.join();
}

void ConnectionDialog::_show_result(Tone tone, const QString& text) {
  static constexpr const char* COLOURS[] = {"#334155", "#64748b", "#15803d", "#b91c1c"};
  result_->setStyleSheet(QString("color:%1;").arg(COLOURS[static_cast<int>(tone)]));
  result_->setText(text);
}

std::optional<ConnectionDialog::Values> ConnectionDialog::_checked_values() {
  const QString server = server_->text().trimmed();
  const QString topic = topic_->text().trimmed();
  const QString token = token_->text().trimmed();
  struct Check {
    QLineEdit* edit;
    std::optional<QString> problem;
  };
  // The first wrong field in row order is the one the user is sent to.
  for (const Check& check : {Check{server_, server_problem(server)}, Check{topic_, text_problem(topic, FIELDS[1].label)},
                             Check{token_, text_problem(token, FIELDS[2].label)}}) {
    if (!check.problem) continue;
    _show_result(Tone::bad, *check.problem);
    check.edit->setFocus(Qt::OtherFocusReason);
    return std::nullopt;
  }
  return Values{server.toStdString(), topic.toStdString(), token.toStdString()};
}

void ConnectionDialog::save() {
  Q_ASSERT(QThread::currentThread() == thread());
  const auto values = _checked_values();
  if (!values) return;
  try {
    // One step, so a reader on another thread (the relay feed) never sees a
    // new address with the old room or token.
    cfg_.update([&](live::Json& tree) {
      if (tree.is_null()) tree = live::Json::object();
      if (!tree.is_object()) throw live::ConfigShapeError("the configuration's top level is not an object");
      live::Json& cloud = tree["cloud"];
      if (!cloud.is_object()) {
        // Whatever stood there cannot hold the three members; what it was
        // stays out of the log, since it may well have been a token.
        if (!cloud.is_null()) host_log()->warn("cloud was not an object: replaced by the connection settings");
        cloud = live::Json::object();
      }
      cloud["server"] = values->server;
      cloud["topic"] = values->topic;
      cloud["token"] = values->token;
    });
    live::utils_save_config_or_throw(cfg_);
  } catch (const live::ModuleError& e) {
    host_log()->warn("connection settings not persisted: {}", masked(e.what(), values->token));
    _show_result(Tone::bad, QString("%1找不到或无法加载保存配置的模块 %2")
                                .arg(QString::fromUtf8(SAVE_FAILED_PREFIX), live::UTILS_MODULE));
    return;
  } catch (const std::system_error& e) {
    host_log()->warn("connection settings not persisted: {}", masked(e.what(), values->token));
    _show_result(Tone::bad, QString("%1无法写入配置文件（%2）")
                                .arg(QString::fromUtf8(SAVE_FAILED_PREFIX), q(e.code().message())));
    return;
  } catch (const std::exception& e) {
    const std::string why = masked(e.what(), values->token);
    host_log()->warn("connection settings not saved: {}", why);
    _show_result(Tone::bad, QString::fromUtf8(SAVE_FAILED_PREFIX) + q(why));
    return;
  }
  host_log()->info("connection settings saved: relay {}, room {}", values->server, values->topic);
  // Copied first: the callback may well delete this dialog.
  const auto saved = on_saved;
  accept();
  if (!saved) return;
  try {
    saved();
  } catch (const std::exception& e) {
    // Qt cannot carry an exception out of a button's handler; the record is
    // where it ends.
    host_log()->warn("after saving the connection settings: {}", masked(e.what(), values->token));
  }
}

void ConnectionDialog::test_connection() {
  Q_ASSERT(QThread::currentThread() == thread());
  if (probe_) return;  // one at a time; the button is disabled meanwhile
  const auto values = _checked_values();
  if (!values) return;

  // The entered values read the way the relay feed reads saved ones, so a
  // test that passes means the saved settings will work too.
  live::Json cloud_section = live::Json::object();
  cloud_section["server"] = values->server;
  cloud_section["topic"] = values->topic;
  cloud_section["token"] = values->token;
  live::Json entered_tree = live::Json::object();
  entered_tree["cloud"] = std::move(cloud_section);
  const live::ConfigTree entered(std::move(entered_tree));
  const auto cloud = live::anchor::read_cloud_config(entered, live::anchor::default_relay_base());

  // A worker that already reported has returned, or is about to.
  if (worker_.joinable()) worker_.join();
  auto probe = std::make_shared<Probe>();
  probe->server = cloud.server;
  probe->topic = cloud.topic;
  probe->token = cloud.token;
  probe_ = probe;
  test_button_->setEnabled(false);
  _show_result(Tone::busy, QString::fromUtf8(TEST_RUNNING_TEXT));
  try {
    worker_ = std::thread([this, probe, cloud] {
      name_this_thread();
      std::optional<std::string> error;
      try {
        room_request(cloud, CONNECTION_TEST_PATH, live::Json{{"after", -1}, {"wait", 0}}, CONNECTION_TEST_TIMEOUT_S,
                     &probe->abort);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // `this` stands until the worker is joined, so posting to it is safe;
      // a call still queued when the dialog goes is dropped with it.
      QMetaObject::invokeMethod(
          this, [this, probe, error] { _test_finished(probe, error); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error& e) {
    probe_.reset();
    test_button_->setEnabled(true);
    host_log()->warn("connection test not started: {}", e.what());
    _show_result(Tone::bad, QString::fromUtf8(TEST_FAILED_PREFIX) + "无法启动测试");
  }
}

void ConnectionDialog::_test_finished(const std::shared_ptr<Probe>& probe, const std::optional<std::string>& error) {
  Q_ASSERT(QThread::currentThread() == thread());
  Q_ASSERT(probe == probe_);
  if (worker_.joinable()) worker_.join();  // posting this was its last act
  probe_.reset();
  test_button_->setEnabled(true);
  // Closed while the request ran: nobody asked for this outcome any more.
  if (probe->abort) return;
  if (!error) {
    host_log()->info("connection test: relay {} room {} answered", probe->server, probe->topic);
    _show_result(Tone::good, QString::fromUtf8(TEST_SUCCEEDED_TEXT));
    return;
  }
  const std::string why = masked(*error, probe->token);
  host_log()->info("connection test: relay {} room {} failed: {}", probe->server, probe->topic, why);
  _show_result(Tone::bad, QString::fromUtf8(TEST_FAILED_PREFIX) + q(why));
}

void ConnectionDialog::done(int result) {
  Q_ASSERT(QThread::currentThread() == thread());
  if (probe_) {
    probe_->abort = true;
    _show_result(Tone::plain, QString());
  }
  QDialog::done(result);
}

}  // namespace receiver
