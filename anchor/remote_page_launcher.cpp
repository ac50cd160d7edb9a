// Opening the remote viewer page: a chain of ways, first success wins, so the
// page opens even where the default browser or URL handler is broken.
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include "anchor/anchor_features.h"
#include "anchor/viewer_address.h"
#include "launcher/logging.h"
#include "launcher/stack_trace.h"

namespace live::anchor {
namespace {

struct ProgramFilesPath {
  const char* variable;
  const char* parts[4];
};

// Windows install places of the explicit browsers, tried after the search path.
constexpr ProgramFilesPath BROWSER_INSTALL_PATHS[] = {
    {"PROGRAMFILES", {"Google", "Chrome", "Application", "chrome.exe"}},
    {"PROGRAMFILES(X86)", {"Google", "Chrome", "Application", "chrome.exe"}},
    {"PROGRAMFILES", {"Microsoft", "Edge", "Application", "msedge.exe"}},
    {"PROGRAMFILES(X86)", {"Microsoft", "Edge", "Application", "msedge.exe"}},
};

constexpr const char* BROWSER_PROGRAMS[] = {"chrome.exe", "msedge.exe"};

std::vector<std::string> browser_candidates(const platform::Desktop& desktop) {
  std::vector<std::string> candidates;
  for (const char* program : BROWSER_PROGRAMS) {
    if (auto found = desktop.find_program(program)) candidates.push_back(*found);
  }
  if (desktop.is_windows()) {
    for (const auto& place : BROWSER_INSTALL_PATHS) {
      std::vector<std::string> parts{desktop.environment(place.variable).value_or("")};
      parts.insert(parts.end(), std::begin(place.parts), std::end(place.parts));
      std::string path = desktop.join_path(parts);
      if (desktop.exists(path)) candidates.push_back(path);
    }
  }
  return candidates;
}

}  // namespace

bool AnchorFeatures::_launch_remote(const std::string& url) {
  auto log = logger();
  log->info("打开远程页面: {}", mask_view_token(url));
  auto& desktop = *env_.desktop;

  if (desktop.is_windows()) {
    try {
      desktop.shell_open(url);
      return true;
    } catch (const std::exception& e) {
      log->warn("shell_open 打开远程页面失败: {}", e.what());
    }
  }

  try {
    if (desktop.open_in_browser(url, true)) return true;
  } catch (const std::exception& e) {
    log->warn("open_new 打开远程页面失败: {}", e.what());
  }

  try {
    for (const auto& program : browser_candidates(desktop)) {
      try {
        desktop.start_detached(program, {"--new-window", url});
        return true;
      } catch (const std::exception&) {
        // This one did not start; the next candidate may.
      }
    }
  } catch (const std::exception&) {
    // Collecting the candidates failed; the plain open below still may work.
  }

  try {
    if (desktop.open_in_browser(url, false)) return true;
    log->warn("open 打开远程页面失败: 默认浏览器没有打开它");
  } catch (...) {
    log->error("打开远程页面失败\n{}", format_failure_trace(std::current_exception()));
  }
  return false;
}

void AnchorFeatures::_show_manual_error(const std::string& text) {
  try {
    std::weak_ptr<int> alive = _alive_weak;
    app._ui_call([this, alive, text] {
      if (alive.expired()) return;
      try {
        QMessageBox::warning(app.root, QString::fromUtf8("主播接收端"), QString::fromStdString(text), QMessageBox::Ok);
      } catch (...) {
        log_caught_failure(ANCHOR_CHANNEL, "showing a warning box");
      }
    });
  } catch (...) {
    log_caught_failure(ANCHOR_CHANNEL, "handing a warning box to the UI thread");
  }
}

}  // namespace live::anchor
