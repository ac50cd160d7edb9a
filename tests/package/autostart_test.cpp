// The user's autostart entry: where it goes, what it holds, who may read it,
// and how it is switched off, in a scratch home with its own XDG variables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace fs = std::filesystem;
using live::platform::autostart_enabled;
using live::platform::autostart_entry_path;
using live::platform::builtin_autostart_entry;
using live::platform::set_autostart;

namespace {

const fs::path INSTALLED_TEMPLATE_SOURCE = fs::path(LIVE_DATA_DIR) / "live-receiver-autostart.desktop";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xffffffffu;
  return info.st_mode & 07777u;
}

std::string self_executable() { return fs::read_symlink("/proc/self/exe").string(); }

// desktop-file-validate's verdict on `text`, or nullopt when the tool is
// not installed. Its output goes into `report`.
std::optional<bool> desktop_file_valid(const fs::path& scratch, const std::string& text, std::string* report) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path entry = scratch / "check" / "live-receiver.desktop";
  write_file(entry, text);
  const fs::path output = scratch / "check" / "report";
  const std::string command = "desktop-file-validate '" + entry.string() + "' >'" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  *report = read_file(output);
  return status == 0;
}

// Saves and restores one environment variable around a test.
class EnvironmentVariable {
 public:
  explicit EnvironmentVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::string& value) const { ::setenv(name_, value.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/autostart-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    home_.set((scratch_ / "home").string());
    config_home_.set((scratch_ / "config").string());
    config_dirs_.set((scratch_ / "system").string());
    entry_ = scratch_ / "config" / "autostart" / "live-receiver.desktop";
  }
  void TearDown() override {
    ::umask(saved_umask_);
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  EnvironmentVariable home_{"HOME"};
  EnvironmentVariable config_home_{"XDG_CONFIG_HOME"};
  EnvironmentVariable config_dirs_{"XDG_CONFIG_DIRS"};
  mode_t saved_umask_ = ::umask(022);
  fs::path scratch_;
  fs::path entry_;
};

TEST_F(AutostartTest, EntryLivesInConfigHomeAndFallsBackToDotConfig) {
  EXPECT_EQ(autostart_entry_path(), entry_);
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  config_home_.set("relative/config");
  EXPECT_EQ(autostart_entry_path(), scratch_ / "home" / ".config" / "autostart" / "live-receiver.desktop");
  config_home_.unset();
  EXPECT_EQ(autostart_entry_path(), scratch_ / "home" / ".config" / "autostart" / "live-receiver.desktop");
}

TEST_F(AutostartTest, TurningOnCopiesTheTemplateOwnerOnly) {
  ASSERT_TRUE(fs::exists(INSTALLED_TEMPLATE_SOURCE));
  EXPECT_FALSE(autostart_enabled());
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_TRUE(autostart_enabled());
  EXPECT_EQ(read_file(entry_), read_file(INSTALLED_TEMPLATE_SOURCE));
  EXPECT_EQ(mode_of(entry_), 0600u);
  // Directories it had to make are the owner's alone too.
  EXPECT_EQ(mode_of(entry_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(entry_.parent_path().parent_path()), 0700u);
}

TEST_F(AutostartTest, OwnerOnlyWhateverTheUmask) {
  ::umask(0);
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_EQ(mode_of(entry_), 0600u);
  EXPECT_EQ(mode_of(entry_.parent_path()), 0700u);
}

TEST_F(AutostartTest, ExistingDirectoriesKeepTheirModes) {
  fs::create_directories(entry_.parent_path());
  fs::permissions(entry_.parent_path(), fs::perms(0755));
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_EQ(mode_of(entry_.parent_path()), 0755u);
  EXPECT_EQ(mode_of(entry_), 0600u);
}

TEST_F(AutostartTest, WritesLeaveNoTemporaryFiles) {
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(entry_.parent_path())) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"live-receiver.desktop"});
}

TEST_F(AutostartTest, TurningOffRemovesTheEntry) {
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  ASSERT_TRUE(fs::exists(entry_));
  set_autostart(false, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_FALSE(autostart_enabled());
  // Off when already off is no failure.
  EXPECT_NO_THROW(set_autostart(false, INSTALLED_TEMPLATE_SOURCE));
}

TEST_F(AutostartTest, WithoutTemplateTheBuiltInEntryStartsThisExecutable) {
  set_autostart(true, scratch_ / "not-installed.desktop");
  EXPECT_TRUE(autostart_enabled());
  const std::string text = read_file(entry_);
  EXPECT_EQ(text, builtin_autostart_entry(self_executable()));
  EXPECT_NE(text.find("\nExec=" + self_executable() + "\n"), std::string::npos) << text;
  EXPECT_EQ(mode_of(entry_), 0600u);
}

TEST_F(AutostartTest, BuiltInEntryMatchesTheInstalledTemplateApartFromExec) {
  // The two say the same thing; only Exec differs (a path here, the
  // command on PATH in the package).
  std::string builtin = builtin_autostart_entry("live-receiver");
  EXPECT_EQ(builtin, read_file(INSTALLED_TEMPLATE_SOURCE));
}

TEST_F(AutostartTest, ExecQuotesReservedCharactersThePathHolds) {
  const std::string text = builtin_autostart_entry("/opt/my apps/live$receiver%1\\x");
  // Quoted for the space, `$` and `\` escaped inside the quotes, `%` doubled,
  // then every backslash doubled by the string escape.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/live\\\\$receiver%%1\\\\\\\\x\"\n"), std::string::npos) << text;
  std::string report;
  const auto valid = desktop_file_valid(scratch_, text, &report);
  if (!valid) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_TRUE(*valid) << report;
}

TEST_F(AutostartTest, BuiltInEntryIsAValidDesktopEntry) {
  std::string report;
  const auto valid = desktop_file_valid(scratch_, builtin_autostart_entry(self_executable()), &report);
  if (!valid) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_TRUE(*valid) << report;
}

TEST_F(AutostartTest, PathWithAControlCharacterIsRefused) {
  EXPECT_THROW(builtin_autostart_entry("/opt/live\nreceiver"), std::runtime_error);
  EXPECT_THROW(builtin_autostart_entry(std::string("/opt/live\x1b") + "receiver"), std::runtime_error);
}

TEST_F(AutostartTest, EntriesSwitchedOffBySettingsToolsCountAsOff) {
  const std::string base = "[Desktop Entry]\nType=Application\nName=Live Receiver\nExec=live-receiver\n";
  write_file(entry_, base + "Hidden=true\n");
  EXPECT_FALSE(autostart_enabled());
  write_file(entry_, base + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(autostart_enabled());
  write_file(entry_, base + "X-GNOME-Autostart-enabled = false\r\n");
  EXPECT_FALSE(autostart_enabled());
  // Keys of another group do not switch the entry off.
  write_file(entry_, base + "[Desktop Action quit]\nHidden=true\n");
  EXPECT_TRUE(autostart_enabled());
  write_file(entry_, base + "Hidden=false\n");
  EXPECT_TRUE(autostart_enabled());
  // Turning on replaces a switched-off entry.
  write_file(entry_, base + "Hidden=true\n");
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_TRUE(autostart_enabled());
}

TEST_F(AutostartTest, SomethingElseInThePlaceOfTheEntryIsNotAnEntry) {
  fs::create_directories(entry_);
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(AutostartTest, SystemEntryCountsAndTurningOffHidesIt) {
  const fs::path system_entry = scratch_ / "system" / "autostart" / "live-receiver.desktop";
  write_file(system_entry, read_file(INSTALLED_TEMPLATE_SOURCE));
  EXPECT_TRUE(autostart_enabled());
  set_autostart(false, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(fs::exists(entry_));
  EXPECT_NE(read_file(entry_).find("\nHidden=true\n"), std::string::npos);
  EXPECT_EQ(mode_of(entry_), 0600u);
  EXPECT_TRUE(fs::exists(system_entry));
  set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
  EXPECT_TRUE(autostart_enabled());
}

TEST_F(AutostartTest, FailureNamesTheFileAndTheReason) {
  // Where the autostart directory should be there is a file.
  write_file(scratch_ / "config" / "autostart", "not a directory");
  try {
    set_autostart(true, INSTALLED_TEMPLATE_SOURCE);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((scratch_ / "config" / "autostart").string()), std::string::npos) << message;
    EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
  }
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(AutostartTest, TemplateThatIsNoDesktopEntryIsRefused) {
  const fs::path broken = scratch_ / "broken.desktop";
  write_file(broken, "Exec=rm -rf ~\n");
  try {
    set_autostart(true, broken);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(broken.string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(entry_));
}

}  // namespace
