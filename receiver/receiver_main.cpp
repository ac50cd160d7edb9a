// Entry of the reference business module: configuration, one instance per
// configuration, and the mode: anchor (alerts and remote views) or detector
// (sharing this screen).
#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "launcher/config_file.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "launcher/main_shell.h"
#include "launcher/utils_module.h"
#include "receiver/anchor_app.h"
#include "receiver/connection_dialog.h"
#include "receiver/detector_app.h"
#include "receiver/main_window.h"
#include "receiver/quit_signals.h"
#include "receiver/receiver_host.h"
#include "receiver/runtime_dir.h"
#include "receiver/single_instance.h"
#include "receiver/tray_icon.h"

namespace {

// Exit status of a start that found an instance which would not take its
// command line: it must not start a second one beside it.
constexpr int EXIT_INSTANCE_BUSY = 3;

void run() {
  // Before anything else: a signal from here on quits in order, and this is
  // destroyed after every owner below has cleaned up.
  receiver::QuitOnSignals quit_on_signals;
  const auto config_path = live::default_config_path();
  live::configure_logging(config_path.parent_path());
  auto log = live::log_channel(live::HOST_CHANNEL);

  std::vector<std::string> arguments;
  for (const auto& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());

  // A second start hands its command line (an --alert, say) to the running
  // instance and ends. Command lines arrive on the instance's acceptor
  // thread and are queued to this (the UI) thread; they wait in the queue
  // until the windows below exist.
  using OnArguments = std::function<void(const std::vector<std::string>&)>;
  auto on_arguments = std::make_shared<OnArguments>();
  std::unique_ptr<receiver::SingleInstance> instance;
  try {
    const std::string name = receiver::instance_name(config_path);
    instance = std::make_unique<receiver::SingleInstance>(receiver::private_runtime_dir(receiver::socket_name(name)),
                                                          name);
  } catch (const std::exception& e) {
    log->warn("no single instance ({}): second starts will run on their own", e.what());
  }
  if (instance) {
    auto deliver = [on_arguments](std::vector<std::string> given) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [on_arguments, given = std::move(given)] {
            if (*on_arguments) (*on_arguments)(given);
          },
          Qt::QueuedConnection);
    };
    switch (instance->claim(arguments, deliver)) {
      case receiver::SingleInstance::Claim::handed_over:
        log->info("handed the command line to the running instance");
        return;
      case receiver::SingleInstance::Claim::failed:
        throw live::main_shell::ExitRequest{EXIT_INSTANCE_BUSY};
      case receiver::SingleInstance::Claim::primary: break;
    }
  }

  auto loaded = live::load_config_file(config_path);
  if (!loaded.problem.empty()) {
    log->warn("configuration {} could not be read ({}); moved aside to {}, starting empty", config_path.string(),
              loaded.problem, loaded.moved_aside.string());
  }
  const bool detector = live::text_form(loaded.tree.value("receiver_mode", live::Json(""))) == "detector";

  // The window lists group our windows under the desktop entry, and closing
  // the main window quits only when the user says so (see MainWindow).
  QGuiApplication::setDesktopFileName("live-receiver");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(receiver::program_icon(detector ? "live-receiver-detector" : "live-receiver"));
  receiver::MainWindow window(detector ? "检测端：共享本机屏幕" : "主播端", detector);
  receiver::ReceiverHost host(std::move(loaded.tree), &window);
  std::unique_ptr<receiver::DetectorApp> sharing;
  std::unique_ptr<receiver::AnchorHolder> holder;
  // "连接设置": the relay address, room and token; a save connects anew.
  auto open_connection = [&host, &window, &holder, &sharing] {
    auto* dialog = new receiver::ConnectionDialog(host.cfg, &window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->on_saved = [&holder, &sharing] {
      if (holder) holder->app().reconnect();
      if (sharing) sharing->reconnect();
    };
    dialog->open();
  };
  QObject::connect(window.connection_button, &QPushButton::clicked, &window, open_connection);
  if (detector) {
    sharing = std::make_unique<receiver::DetectorApp>(host, window);
    if (sharing->tray()) sharing->tray()->add_action("连接设置…", open_connection);
    *on_arguments = [&window](const std::vector<std::string>&) {
      window.showNormal();
      window.raise();
    };
  } else {
    holder = std::make_unique<receiver::AnchorHolder>(host, window, open_connection);
    *on_arguments = [&holder, &window](const std::vector<std::string>& given) {
      if (receiver::alerts_from_arguments(given).empty()) {
        window.showNormal();
        window.raise();
      }
      holder->app().handle_arguments(given);
    };
    holder->app().handle_arguments(arguments);
  }
  window.show();
  log->info("started in {} mode; configuration at {}", detector ? "detector" : "anchor", config_path.string());
  QApplication::exec();
  *on_arguments = nullptr;
  if (const int signal_number = receiver::QuitOnSignals::received()) {
    log->info("signal {}: cleaning up", signal_number);
  }
  // Speech is the companion module's child: ended here, with the rest.
  live::utils_speak_stop();
}

}  // namespace

// The module's main. Exported as a C symbol so that it cannot clash with the
// process's own main.
extern "C" void live_module_main() { run(); }
