#pragma once
// What the relay tests share: a live-relay process started on a free
// loopback port (its stdout read for the listening line, its stderr kept in a
// file), HTTP requests to it, and a fixture with two rooms and a record file.
// Thread: RelayProcess is started and ended on the test's thread; its
// requests (each on a client of its own) may come from any thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/stress/process_stats.h"
#include "tests/support/wait.h"

extern char** environ;

namespace relay_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Json = nlohmann::ordered_json;

constexpr const char* ROOM = "room-e2e";
constexpr const char* TOKEN = "tok";
constexpr const char* OTHER_ROOM = "room-other";
constexpr const char* OTHER_TOKEN = "tok-other-7f3a";

inline const Json BAD_ROOM = {{"ok", false}, {"error", "房间或令牌错误"}};
inline const Json MALFORMED = {{"ok", false}, {"error", "请求格式错误"}};
inline const Json BAD_SESSION = {{"ok", false}, {"error", "会话或查看令牌错误"}};
inline const Json SESSION_ENDED = {{"ok", false}, {"error", "远程会话已结束"}, {"ended", true}};
inline const Json DETECTOR_OFFLINE = {{"ok", false}, {"error", "设备离线"}, {"offline", true}};
inline const Json NO_ANSWER = {{"ok", false}, {"error", "设备没有应答"}};
inline const Json NOTHING_WAITING = {{"ok", false}, {"error", "没有等待中的连接请求"}};
inline const Json NO_SUCH_SESSION = {{"ok", false}, {"error", "会话不存在"}};
inline const Json OK = {{"ok", true}};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A directory of its own per test, gone afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "live-relay-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Reply {
  int status = 0;  // 0: no HTTP reply at all
  Json body;       // discarded when the body is not JSON
  std::string raw;
  std::string content_type;
};

inline std::ostream& operator<<(std::ostream& out, const Reply& reply) {
  return out << reply.status << " " << reply.raw;
}

inline Reply to_reply(const httplib::Result& result) {
  Reply reply;
  if (!result) {
    reply.raw = "no reply: " + httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  reply.raw = result->body;
  reply.content_type = result->get_header_value("Content-Type");
  reply.body = Json::parse(reply.raw, nullptr, false);
  return reply;
}

// One live-relay process. Its stdout is a pipe read for the listening line,
// its stderr a file read once it has ended.
class RelayProcess {
 public:
  RelayProcess(const std::vector<std::string>& args, const fs::path& dir)
      : stderr_path_(dir / ("relay-stderr-" + std::to_string(++count_) + ".txt")) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The relay handles SIGTERM itself; it must not inherit a blocked or
    // ignored one from the test process.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words{LIVE_RELAY_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The relay's default store is $STATE_DIRECTORY/relay.db: each test's
    // relays keep theirs in its own directory (the same one across restarts
    // within a test), never in the home of whoever runs the tests.
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("STATE_DIRECTORY=")) env_words.emplace_back(*e);
    }
    env_words.push_back("STATE_DIRECTORY=" + (dir / "state").string());
    std::vector<char*> envp;
    for (auto& word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, LIVE_RELAY_EXE, &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    stdout_fd_ = out[0];
    if (pid_ > 0) read_first_line();
  }

  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& stdout_text() const { return stdout_; }
  std::string stderr_text() const { return read_file(stderr_path_); }
  // Whether the relay's log (stderr) holds `text` within `limit`.
  bool log_shows(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    return test_support::wait_until([&] { return stderr_text().find(text) != std::string::npos; }, limit, 5ms);
  }

  // Connections to the relay as the kernel sees them (its side of each, in
  // its network namespace). `held`: established, with every byte that came
  // in read by the relay and no reply on its way out: a request the relay
  // has taken and holds (a long poll, an offer waiting for its answer).
  // `open`: established or closed by the client but not yet by the relay.
  struct Connections {
    int held = 0;
    int open = 0;
  };
  Connections connections() const {
    Connections found;
    std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port_) continue;
      const bool established = state == "01", closed_by_client = state == "08";
      if (established || closed_by_client) ++found.open;
      if (established && queues == "00000000:00000000") ++found.held;
    }
    return found;
  }
  // Waits until the relay holds at least `count` requests; false after `limit`.
  bool wait_held(int count, std::chrono::milliseconds limit = 5s) const {
    return test_support::wait_until([&] { return connections().held >= count; }, limit, 5ms);
  }

  // The exit code once the process has ended (within `limit`); -1 when it
  // had to be killed, -2 when a signal ended it.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!test_support::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, limit, 5ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  int terminate(std::chrono::milliseconds limit = 10s) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait_exit(limit);
  }

  Reply post_raw(const std::string& path, const std::string& body, std::chrono::seconds read_timeout = 10s) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(read_timeout.count());
    return to_reply(client.Post(path.c_str(), body, "application/json"));
  }

  Reply post(const std::string& path, const Json& body, std::chrono::seconds read_timeout = 10s) const {
    return post_raw(path, body.dump(), read_timeout);
  }

  Reply get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return to_reply(client.Get(path.c_str()));
  }

 private:
  void read_first_line() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{stdout_fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // the relay ended without a line
      stdout_.append(buffer, static_cast<std::size_t>(n));
    }
    static const std::regex LINE(R"(^live-relay listening on https?://([^\s]+):(\d+)\n)");
    std::smatch match;
    if (std::regex_search(stdout_, match, LINE)) {
      host_ = match[1];
      port_ = std::stoi(match[2]);
    }
  }

  static inline int count_ = 0;
  fs::path stderr_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_;
  std::string host_;
  int port_ = 0;
};

inline bool is_hex32(const Json& value) {
  static const std::regex HEX32("^[0-9a-f]{32}$");
  return value.is_string() && std::regex_match(value.get<std::string>(), HEX32);
}

inline Json room_body(const char* topic, const char* token, Json fields) {
  Json body = {{"topic", topic}, {"token", token}};
  if (fields.is_object()) body.update(fields);
  return body;
}

inline Json room_body(Json fields) { return room_body(ROOM, TOKEN, std::move(fields)); }

inline Json description(const char* type, const std::string& sdp) { return {{"type", type}, {"sdp", sdp}}; }

// The usual relay of these tests: two rooms and a record file, logging held
// requests as they park.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { start({"--verbose"}); }

  void start(const std::vector<std::string>& extra) {
    ASSERT_FALSE(dir_.path().empty());
    record_ = dir_.path() / "record.jsonl";
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN,
                                  "--room", std::string(OTHER_ROOM) + ":" + OTHER_TOKEN, "--record", record_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    relay_ = std::make_unique<RelayProcess>(args, dir_.path());
    ASSERT_TRUE(relay_->started()) << relay_->stdout_text() << relay_->stderr_text();
  }

  Reply post(const std::string& path, const Json& body, std::chrono::seconds read_timeout = 10s) const {
    return relay_->post(path, body, read_timeout);
  }

  Reply poll_detector(const std::string& machine, double wait, const char* topic = ROOM, const char* token = TOKEN,
                      std::chrono::seconds read_timeout = 30s) {
    return post("/detector/poll", room_body(topic, token, {{"machine", machine}, {"wait", wait}}), read_timeout);
  }

  // A poll that returns at once marks the machine online.
  void detector_online(const std::string& machine) {
    const Reply reply = poll_detector(machine, 0);
    ASSERT_EQ(reply.status, 200) << reply;
    ASSERT_EQ(reply.body, (Json{{"ok", true}, {"events", Json::array()}}));
  }

  struct Session {
    std::string sid;
    std::string view;
  };
  Session start_session(const std::string& machine) {
    const Reply reply = post("/rd/start", room_body({{"machine", machine}, {"kind", "detector"}}));
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(reply.body.value("ok", false), true) << reply;
    if (!reply.body.is_object() || !reply.body.contains("sid")) return {};
    return {reply.body["sid"].get<std::string>(), reply.body["view_token"].get<std::string>()};
  }

  std::future<Reply> offer_async(const Session& session, const std::string& sdp, const char* quality = "balance") {
    Json body = {{"sid", session.sid}, {"view", session.view}, {"quality", quality},
                 {"offer", description("offer", sdp)}};
    const RelayProcess* relay = relay_.get();
    return std::async(std::launch::async, [relay, body] { return relay->post("/rd/offer", body, 30s); });
  }

  Reply answer(const std::string& machine, const std::string& sid, const std::string& sdp,
               const char* topic = ROOM, const char* token = TOKEN) {
    return post("/detector/answer",
                room_body(topic, token, {{"machine", machine}, {"sid", sid}, {"answer", description("answer", sdp)}}));
  }

  Reply publish(const Json& alert, const char* topic = ROOM, const char* token = TOKEN) {
    return post("/alerts/publish", room_body(topic, token, {{"alert", alert}}));
  }

  ScratchDir dir_;
  fs::path record_;
  std::unique_ptr<RelayProcess> relay_;
};

// An /alerts/poll reply as the relay writes it, in its key order.
inline Json alerts_reply(const Json& alerts, std::int64_t last, bool more, const std::string& epoch) {
  return {{"ok", true}, {"alerts", alerts}, {"last", last}, {"more", more}, {"epoch", epoch}};
}

inline Json alert(const std::string& machine, int countdown, const std::string& message) {
  return {{"machine", machine}, {"countdown", countdown}, {"message", message}, {"priority", "high"},
          {"offline", false}, {"alert_key", machine + "-" + message}};
}

// The relay is built with the same sanitizer flags as these tests, so the
// stress tests' rule on when memory bounds mean anything holds for it too.
using stress_support::memory_bounds_hold;

// A size line of /proc/<pid>/status in KiB ("VmRSS", the resident size now;
// "VmHWM", the most it has ever been), -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A client socket on loopback driven byte by byte: for requests no HTTP
// library sends (dripped, chunked by hand, oversized, left unanswered, cut
// off while the relay holds them).
// Thread: one thread at a time, the one that made it or one it was handed to.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
    if (fd_ >= 0) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A send the relay stops reading gives up instead of hanging the test.
      timeval limit{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // All of `bytes`, or false.
  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // A POST with a Content-Length body, as one write.
  bool post(const std::string& path, const std::string& body) {
    return send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The next HTTP reply (status line, headers, Content-Length body) within
  // `limit`; status 0 when none came whole (closed, reset or too slow).
  Reply read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Reply reply;
    std::size_t head_end = std::string::npos;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return reply;
    }
    const std::string head = in_.substr(0, head_end + 4);
    std::size_t length = 0;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.starts_with("HTTP/1.1 ") || line.size() < 12) return reply;
    const int status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (name == "content-length") length = std::stoul(value);
      if (name == "content-type") reply.content_type = value;
    }
    while (in_.size() < head.size() + length) {
      if (!fill(deadline)) return reply;
    }
    reply.status = status;
    reply.raw = in_.substr(head.size(), length);
    reply.body = Json::parse(reply.raw, nullptr, false);
    in_.erase(0, head.size() + length);
    return reply;
  }

  // Whether the relay closes its side (end of file or reset) within
  // `limit`; bytes that come meanwhile are kept for read_reply().
  bool closed_by_peer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
      if (n > 0) in_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the relay has sent anything yet (without waiting).
  bool has_bytes() {
    if (!in_.empty()) return true;
    pollfd ready{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&ready, 1, 0) > 0;
  }

  // An orderly close (FIN), as when a process ends.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // An abortive close (RST), as when a process dies with unread bytes.
  void reset() {
    if (fd_ < 0) return;
    const linger abort_now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close();
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    while (fd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        in_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || errno != EINTR) return false;
    }
    return false;
  }

  int fd_ = -1;
  std::string in_;
};

}  // namespace relay_test
