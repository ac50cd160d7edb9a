// Files the program makes while it runs: the instance socket cannot be taken
// by another local user (neither its directory nor the socket itself), and
// every directory and file the program creates is the owner's alone whatever
// the umask -- configuration, log, runtime directory, socket, lock, tone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/config_tree.h"
#include "launcher/logging.h"
#include "receiver/runtime_dir.h"
#include "receiver/single_instance.h"
#include "tests/security/security_support.h"
#include "tests/support/fake_relay.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;
using live::Json;
using security_support::EnvGuard;
using security_support::scratch;
using security_support::UmaskGuard;
using namespace std::chrono_literals;

namespace {


mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Another local user, made for the test when we run as root.
std::optional<std::pair<uid_t, gid_t>> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  // Tests of this program may run side by side (ctest -j): another one may
  // make the user first, and then useradd here fails. Whether the user is
  // there afterwards is what counts.
  [[maybe_unused]] const int made = std::system(
      "id -u live-squatter >/dev/null 2>&1 || "
      "useradd --system --no-create-home --shell /usr/sbin/nologin live-squatter >/dev/null 2>&1");
  const passwd* user = ::getpwnam("live-squatter");
  if (!user) return std::nullopt;
  return std::make_pair(user->pw_uid, user->pw_gid);
}

// A process of another user listening at `socket_path` (making its
// directory, open to all, when missing) and answering "ok" to whatever it is
// sent, as a squatter would. It reports every byte it received.
class Squatter {
 public:
  Squatter(uid_t uid, gid_t gid, const fs::path& socket_path) {
    // Everything the child uses is prepared here: after fork() it only makes
    // system calls.
    const std::string dir = socket_path.parent_path().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(received_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      ::mkdir(dir.c_str(), 0777);
      ::chmod(dir.c_str(), 0777);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ::unlink(address.sun_path);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::_exit(3);
      }
      ::chmod(address.sun_path, 0777);
      [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
      while (true) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[512];
        if (::read(client, buffer, sizeof buffer) > 0) w = ::write(received_[1], "g", 1);
        w = ::write(client, "ok\n", 3);
        ::close(client);
      }
    }
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    listening_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : received_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool listening() const { return listening_; }
  bool received_anything() const {
    pollfd p{received_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  pid_t pid_ = -1;
  int received_[2] = {-1, -1};
  bool listening_ = false;
};

const std::vector<std::string> ARGUMENTS = {"live-receiver", "--alert", R"({"machine":"m1"})"};

TEST(InstanceSocket, ADirectoryAnotherUserMadeAtThePredictableNameIsNotUsed) {
  const auto user = other_user();
  if (!user) GTEST_SKIP() << "needs root to make another user";
  const fs::path tmp = scratch("squat-tmp");
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
  EnvGuard tmpdir("TMPDIR", tmp.string());
  EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The last candidate, the configuration's directory, is made private too.
  const fs::path config_dir = scratch("squat-config");
  EnvGuard config("LIVE_RECEIVER_CONFIG", (config_dir / "config.json").string());
  const std::string name = "instance-squatted";
  const fs::path predictable = tmp / ("live-receiver-" + std::to_string(::geteuid()));
  Squatter squatter(user->first, user->second, predictable / receiver::socket_name(name));
  ASSERT_TRUE(squatter.listening());

  const fs::path dir = receiver::private_runtime_dir(receiver::socket_name(name));
  EXPECT_EQ(dir, config_dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  receiver::SingleInstance instance(dir, name);
  EXPECT_EQ(instance.claim(ARGUMENTS, nullptr, 5s), receiver::SingleInstance::Claim::primary);
  EXPECT_FALSE(squatter.received_anything()) << "the command line went to another user's process";
}

TEST(InstanceSocket, ASocketOfAnotherUserInOurDirectoryGetsNothingAndIsReplaced) {
  const auto user = other_user();
  if (!user) GTEST_SKIP() << "needs root to make another user";
  const fs::path dir = scratch("squat-socket");
  fs::permissions(dir, fs::perms::all);
  const std::string name = "instance-planted";
  Squatter squatter(user->first, user->second, dir / receiver::socket_name(name));
  ASSERT_TRUE(squatter.listening());
  fs::permissions(dir, fs::perms::owner_all);  // ours, private: the planted socket stays

  std::vector<std::string> handed;
  receiver::SingleInstance instance(dir, name);
  ASSERT_EQ(instance.claim(ARGUMENTS, [&](std::vector<std::string> a) { handed = std::move(a); }, 5s),
            receiver::SingleInstance::Claim::primary);
  EXPECT_FALSE(squatter.received_anything()) << "the command line went to another user's process";
  // Our instance listens at that name now: a second start reaches it.
  receiver::SingleInstance second(dir, name);
  EXPECT_EQ(second.claim(ARGUMENTS, nullptr, 5s), receiver::SingleInstance::Claim::handed_over);
  EXPECT_EQ(handed, ARGUMENTS);
  EXPECT_FALSE(squatter.received_anything());
}

TEST(RuntimeDirectory, ASymlinkAtItsPlaceIsPassedOver) {
  const fs::path base = scratch("runtime-link");
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", base / "live-receiver");
  EnvGuard runtime("XDG_RUNTIME_DIR", base.string());
  const fs::path dir = receiver::private_runtime_dir();
  EXPECT_NE(dir, base / "live-receiver");
  EXPECT_EQ(mode_of(dir), 0700u);
}

// The whole program started under umask 002 (and 000) with a configuration
// in directories that do not exist yet: everything it creates is owner-only
// (the log is written before anything else, into the configuration's
// directory).
class CreatedFiles : public testing::TestWithParam<mode_t> {};

TEST_P(CreatedFiles, AreTheOwnersAloneWhateverTheUmask) {
  const fs::path dir = scratch("modes-" + std::to_string(GetParam()));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const fs::path config = dir / "home" / "config" / "live-receiver" / "config.json";
  std::unique_ptr<test_support::Program> program;
  {
    UmaskGuard open_umask(GetParam());
    program = std::make_unique<test_support::Program>(
        std::vector<std::string>{LIVE_RECEIVER_EXE},
        std::map<std::string, std::string>{{"LIVE_RECEIVER_CONFIG", config.string()},
                                           {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                           {"QT_QPA_PLATFORM", "offscreen"}},
        dir / "program.log");
  }
  ASSERT_TRUE(program->wait_for_output("started in anchor mode", 30s)) << program->output();
  const fs::path runtime = dir / "run" / "live-receiver";
  const std::vector<fs::path> made = {dir / "home", dir / "home" / "config", config.parent_path(), runtime};
  std::vector<fs::path> files = {config.parent_path() / "live-receiver.log"};
  for (const auto& e : fs::directory_iterator(runtime)) files.push_back(e.path());
  EXPECT_EQ(files.size(), 3u);  // the log, the instance's socket and lock
  for (const auto& d : made) EXPECT_EQ(mode_of(d), 0700u) << d;
  for (const auto& f : files) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(mode_of(f) & 0077, 0u) << f << " is open to others: " << std::oct << mode_of(f);
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->exit_code(20s), 0) << program->output();
}

INSTANTIATE_TEST_SUITE_P(Umask, CreatedFiles, testing::Values(mode_t{002}, mode_t{000}),
                         [](const auto& info) { return "umask_0" + std::to_string(info.param); });

}  // namespace
