#include "launcher/command_line.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "launcher/config_values.h"
#include "launcher/json_text.h"

#ifndef LIVE_VERSION
#error "LIVE_VERSION comes from the build (the project version)"
#endif

namespace live {
namespace {

constexpr int EXIT_USAGE = 2;

// The toolkit's own options that take a value in the next argument, and
// those that stand alone; the application object reads them later.
constexpr std::string_view QT_OPTIONS_WITH_VALUE[] = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry", "-qwindowicon",
    "-qwindowtitle", "-session", "-display", "-geometry", "-style", "-stylesheet", "-name", "-title"};
constexpr std::string_view QT_FLAGS[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

std::string program_name(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0].empty()) return "live-receiver";
  return std::filesystem::path(arguments[0]).filename().string();
}

std::string help_text(const std::string& name) {
  return "用法: " + name +
         " [选项]\n"
         "直播接收端：显示检测端发来的报警，并打开远程画面；检测模式下共享本机屏幕。\n"
         "\n"
         "选项:\n"
         "  --alert <JSON>  把一条报警交给正在运行的接收端（没有时启动一个并显示）。\n"
         "                  JSON 是一个对象，至少有 machine，例如\n"
         "                  --alert '{\"machine\":\"检测机-01\",\"message\":\"请完成人脸验证\"}'\n"
         "  -h, --help      显示本帮助并退出\n"
         "  --version       显示版本并退出\n"
         "\n"
         "配置文件: $LIVE_RECEIVER_CONFIG，未设置时为 ~/.config/live-receiver/config.json\n"
         "退出状态: 0 正常；2 命令行有误；3 已有实例在运行但没有接收本次的命令行。\n";
}

// Why `text` can never become an alert, or the empty text when it can.
std::string alert_problem(const std::string& text) {
  Json alert;
  try {
    alert = parse_json(text);
  } catch (const std::exception& e) {
    return "--alert 的值不是 JSON（" + std::string(e.what()) + "）";
  }
  if (!alert.is_object()) return "--alert 的值不是 JSON 对象";
  auto machine = alert.find("machine");
  if (machine == alert.end() || is_empty(*machine)) return "--alert 的报警没有 machine（检测机名称）";
  return "";
}

CommandLine refuse(const std::string& name, const std::string& why) {
  return {CommandLine::Action::refuse, name + ": " + why + "\n用 " + name + " --help 查看用法。\n", EXIT_USAGE};
}

}  // namespace

const char* program_version() { return LIVE_VERSION; }

CommandLine read_command_line(const std::vector<std::string>& arguments) {
  const std::string name = program_name(arguments);
  CommandLine result;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      // Help wins over whatever else is on the line: it is what was asked.
      return {CommandLine::Action::help, help_text(name), 0};
    }
    if (argument == "--version") {
      result = {CommandLine::Action::version, name + " " + program_version() + "\n", 0};
      continue;
    }
    if (argument == "--alert" || argument.rfind("--alert=", 0) == 0) {
      std::string value;
      if (argument == "--alert") {
        if (i + 1 >= arguments.size()) return refuse(name, "--alert 后面缺少报警 JSON");
        value = arguments[++i];
      } else {
        value = argument.substr(8);
      }
      if (std::string why = alert_problem(value); !why.empty()) return refuse(name, why);
      continue;
    }
    if (std::find(std::begin(QT_OPTIONS_WITH_VALUE), std::end(QT_OPTIONS_WITH_VALUE), argument) !=
        std::end(QT_OPTIONS_WITH_VALUE)) {
      ++i;  // its value belongs to it
      continue;
    }
    if (std::find(std::begin(QT_FLAGS), std::end(QT_FLAGS), argument) != std::end(QT_FLAGS)) continue;
    if (!argument.empty() && argument[0] == '-') return refuse(name, "未知选项 " + argument);
    return refuse(name, "多余的参数 " + argument);
  }
  return result;
}

}  // namespace live
