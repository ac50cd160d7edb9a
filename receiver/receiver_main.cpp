// Entry of the reference business module: configuration, one instance per
// configuration, and the mode: anchor (alerts and remote views) or detector
// (sharing this screen).
#include <QApplication>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "launcher/config_file.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "receiver/anchor_app.h"
#include "receiver/detector_app.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/single_instance.h"

namespace {

void run() {
  const auto config_path = live::default_config_path();
  live::configure_logging(config_path.parent_path());
  auto log = live::log_channel(live::HOST_CHANNEL);

  std::vector<std::string> arguments;
  for (const auto& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());

  // A second start hands its command line (an --alert, say) to the running
  // instance and ends.
  receiver::SingleInstance instance(receiver::instance_name(config_path));
  if (instance.hand_over(arguments)) {
    log->info("handed the command line to the running instance");
    return;
  }
  if (!instance.listen()) log->warn("could not become the single instance; second starts will run on their own");

  auto loaded = live::load_config_file(config_path);
  if (!loaded.problem.empty()) {
    log->warn("configuration {} could not be read ({}); moved aside to {}, starting empty", config_path.string(),
              loaded.problem, loaded.moved_aside.string());
  }
  const bool detector = live::text_form(loaded.tree.value("receiver_mode", live::Json(""))) == "detector";

  receiver::MainWindow window(detector ? "检测端：共享本机屏幕" : "主播端");
  receiver::ReceiverHost host(std::move(loaded.tree), &window);
  std::unique_ptr<receiver::AnchorApp> anchor;
  std::unique_ptr<receiver::DetectorApp> sharing;
  if (detector) {
    sharing = std::make_unique<receiver::DetectorApp>(host, window);
    instance.on_arguments = [&window](const std::vector<std::string>&) {
      window.showNormal();
      window.raise();
    };
  } else {
    anchor = std::make_unique<receiver::AnchorApp>(host, window);
    instance.on_arguments = [&anchor, &window](const std::vector<std::string>& given) {
      if (receiver::alerts_from_arguments(given).empty()) {
        window.showNormal();
        window.raise();
      }
      anchor->handle_arguments(given);
    };
    anchor->handle_arguments(arguments);
  }
  window.show();
  log->info("started in {} mode; configuration at {}", detector ? "detector" : "anchor", config_path.string());
  QApplication::exec();
  instance.on_arguments = nullptr;
}

}  // namespace

// The module's main. Exported as a C symbol so that it cannot clash with the
// process's own main.
extern "C" void live_module_main() { run(); }
