// Entry of the reference business module: the main window, the host object,
// the configuration, and the anchor extension.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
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
  window.show();
  log->info("started; configuration at {}", config_path.string());
  QApplication::exec();
}

}  // namespace

// The module's main. Exported as a C symbol so that it cannot clash with the
// process's own main.
extern "C" void live_module_main() { run(); }
