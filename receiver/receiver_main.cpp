// Entry of the reference business module: the main window, the host object,
// the configuration, and the anchor extension.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <exception>
#include <memory>

#include "anchor/anchor_features.h"
#include "launcher/config_file.h"
#include "launcher/logging.h"
#include "receiver/receiver_host.h"

namespace {

void run() {
  const auto config_path = live::default_config_path();
  live::configure_logging(config_path.parent_path());
  auto log = live::log_channel(live::HOST_CHANNEL);

  auto loaded = live::load_config_file(config_path);
  if (!loaded.problem.empty()) {
    log->warn("configuration {} could not be read ({}); moved aside to {}, starting empty", config_path.string(),
              loaded.problem, loaded.moved_aside.string());
  }

  QMainWindow window;
  window.setWindowTitle("直播接收端");
  window.resize(720, 480);
  auto* body = new QWidget(&window);
  auto* layout = new QVBoxLayout(body);
  auto* status = new QLabel("未连接", body);
  layout->addWidget(status);
  layout->addStretch();
  window.setCentralWidget(body);

  receiver::ReceiverHost host(std::move(loaded.tree), &window);
  live::anchor::AnchorFeatures features(host);
  status->setText(features.enabled ? "主播模式" : "未启用主播模式");

  auto* buttons = new QHBoxLayout();
  auto* settings = new QPushButton("设置", body);
  settings->setShortcut(QKeySequence("Ctrl+,"));
  QObject::connect(settings, &QPushButton::clicked, body, [&] { features.open_settings(); });
  auto* test_alert = new QPushButton("测试报警", body);
  test_alert->setShortcut(QKeySequence("Ctrl+T"));
  auto raise_test_alert = [&](bool offline) {
    const std::string message = "测试报警：请在 30 秒内完成人脸验证";
    host._alert_message.set(message);
    try {
      features.on_alert("本机测试", 30, message, "high", offline, "face_verify");
    } catch (const std::exception& e) {
      log->error("test alert failed: {}", e.what());
    }
  };
  QObject::connect(test_alert, &QPushButton::clicked, body, [&] { raise_test_alert(false); });
  // The same alert from a detector that went offline (no remote view possible).
  auto* offline_alert = new QShortcut(QKeySequence("Ctrl+Shift+T"), &window);
  QObject::connect(offline_alert, &QShortcut::activated, body, [&] { raise_test_alert(true); });
  buttons->addWidget(settings);
  buttons->addWidget(test_alert);
  buttons->addStretch(1);
  layout->insertLayout(1, buttons);
  window.show();
  log->info("started; configuration at {}", config_path.string());
  QApplication::exec();
}

}  // namespace

// The module's main. Exported as a C symbol so that it cannot clash with the
// process's own main.
extern "C" void live_module_main() { run(); }
