// The program's command line: what is answered at once, what is refused with
// status 2, and what goes on to start the program.
#include <gtest/gtest.h>

#include "launcher/command_line.h"

namespace {

using Action = live::CommandLine::Action;

// One case of the table. The name also becomes the test's suffix, so it must be unique and made of
// letters, digits and underscores.
struct Row {
  const char* name;
  std::vector<std::string> arguments;  // after the program's path
  Action action;
  const char* text_part;  // must occur in the text ("" for run)
};

class CommandLineTable : public testing::TestWithParam<Row> {};

// An empty text_part is found at position 0 of whatever text there is, so for the run rows that
// check proves nothing; the switch then demands that the text is empty.
TEST_P(CommandLineTable, ReadsAsExpected) {
  std::vector<std::string> arguments{"/usr/lib/live-receiver/live-receiver"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto line = live::read_command_line(arguments);
  EXPECT_EQ(line.action, GetParam().action);
  EXPECT_NE(line.text.find(GetParam().text_part), std::string::npos) << line.text;
  switch (GetParam().action) {
    case Action::run: EXPECT_TRUE(line.text.empty()); break;
    case Action::refuse:
      EXPECT_EQ(line.exit_code, 2);
      // rfind with start position 0 can match only at the very beginning, so the result 0 means
      // "starts with".
      EXPECT_EQ(line.text.rfind("live-receiver: ", 0), 0u) << line.text;  // named by its file, not its path
      EXPECT_NE(line.text.find("--help"), std::string::npos);
      break;
    // The help and version rows land here.
    default: EXPECT_EQ(line.exit_code, 0);
  }
}

// Arguments are judged from left to right: "--bogus --help" is refused at the first word, while
// "-h" after a good alert is still answered with the help. Each alert's JSON is checked during
// reading, so one bad alert refuses the line even after a good one. "--alert=5" is valid JSON but
// a number, hence "not an object" and not "not JSON"; 100 nested brackets are well formed, yet too
// deep, and are reported as not JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    testing::Values(
        Row{"nothing", {}, Action::run, ""},
        Row{"alert", {"--alert", R"({"machine":"检测机-01","message":"人脸验证"})"}, Action::run, ""},
        Row{"alert_equals", {R"(--alert={"machine":"a"})"}, Action::run, ""},
        Row{"two_alerts", {"--alert", R"({"machine":"a"})", "--alert", R"({"machine":"b"})"}, Action::run, ""},
        Row{"qt_options", {"-platform", "offscreen", "-reverse", "-session", "1a2b"}, Action::run, ""},
        Row{"help", {"--help"}, Action::help, "--alert <JSON>"},
        Row{"h", {"-h"}, Action::help, "用法: live-receiver"},
        Row{"unknown_before_help", {"--bogus", "--help"}, Action::refuse, "未知选项 --bogus"},
        Row{"help_after_alert", {"--alert", R"({"machine":"a"})", "-h"}, Action::help, "--version"},
        Row{"version", {"--version"}, Action::version, "live-receiver "},
        Row{"unknown", {"--alret", "{}"}, Action::refuse, "未知选项 --alret"},
        Row{"unknown_short", {"-x"}, Action::refuse, "未知选项 -x"},
        Row{"stray", {"hello"}, Action::refuse, "多余的参数 hello"},
        Row{"alert_missing_value", {"--alert"}, Action::refuse, "缺少报警 JSON"},
        Row{"alert_not_json", {"--alert", "machine=a"}, Action::refuse, "不是 JSON"},
        Row{"alert_too_deep", {"--alert", std::string(100, '[') + std::string(100, ']')}, Action::refuse, "不是 JSON"},
        Row{"alert_array", {"--alert", R"([{"machine":"a"}])"}, Action::refuse, "不是 JSON 对象"},
        Row{"alert_no_machine", {"--alert", R"({"message":"x"})"}, Action::refuse, "没有 machine"},
        Row{"alert_empty_machine", {"--alert", R"({"machine":""})"}, Action::refuse, "没有 machine"},
        Row{"second_alert_bad", {"--alert", R"({"machine":"a"})", "--alert=5"}, Action::refuse, "不是 JSON 对象"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(CommandLine, VersionIsTheBuildsOwn) {
  // A bare program name without a directory is accepted as the first element too.
  const auto line = live::read_command_line({"live-receiver", "--version"});
  EXPECT_EQ(line.text, std::string("live-receiver ") + live::program_version() + "\n");
  EXPECT_STRNE(live::program_version(), "");
}

}  // namespace
