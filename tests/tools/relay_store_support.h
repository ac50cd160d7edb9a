#pragma once
// What the store, rooms and health tests share: `live-relay rooms ...` run as
// a process, requests sent from a loopback address of the test's choosing
// (127.0.0.2 is loopback too, but not 127.0.0.1), an anchor that reads a
// room's alert log from a seq on, and a reader of the Prometheus text format.
// Thread: free functions, each on its caller's thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/relay_process.h"

namespace relay_test {

struct CommandResult {
  int status = -1;  // the exit status; -1 when it did not run or was killed
  std::string out;
  std::string err;
};

// live-relay with `args`, its stdout and stderr in files of `dir`; waited for.
inline CommandResult run_relay_command(const std::vector<std::string>& args, const fs::path& dir) {
  static int count = 0;
  const fs::path out = dir / ("command-out-" + std::to_string(++count) + ".txt");
  const fs::path err = dir / ("command-err-" + std::to_string(count) + ".txt");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{LIVE_RELAY_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  CommandResult result;
  pid_t pid = -1;
  if (posix_spawn(&pid, LIVE_RELAY_EXE, &files, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&files);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// A reply with its head (status line and headers) as it came.
struct HeadedReply : Reply {
  std::string head;
};

// One HTTP/1.1 request from `source` (a loopback address) to 127.0.0.1:port,
// on a connection of its own; status 0 when no whole reply came.
inline HeadedReply request_from(const char* source, int port, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  HeadedReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           (body.empty() ? "" : "Content-Type: application/json\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n") +
                           "\r\n" + body;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return reply;
  }
  std::string in;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return reply;
  reply.status = std::stoi(in.substr(9, 3));
  const std::string head = in.substr(0, head_end);
  std::smatch type;
  if (std::regex_search(head, type, std::regex("\r\n[Cc]ontent-[Tt]ype: ([^\r]*)"))) reply.content_type = type[1];
  reply.raw = in.substr(head_end + 4);
  reply.body = Json::parse(reply.raw, nullptr, false);
  reply.head = head;
  return reply;
}

// What an anchor holds after reading a room's log: every alert it got, in
// order, and the epoch of the last reply.
struct AnchorRead {
  std::vector<std::pair<std::int64_t, Json>> alerts;
  std::string epoch;
  bool ok = true;
  std::string failure;
};

// Reads from `after` on, page by page as an anchor does (going on from the
// last seq received while `more` says so), carrying `epoch` when it has one.
inline AnchorRead read_alerts_from(const RelayProcess& relay, const char* topic, const std::string& token,
                                   std::int64_t after, const std::string& epoch) {
  AnchorRead read;
  read.epoch = epoch;
  for (int page = 0; page < 200; ++page) {
    Json body = {{"topic", topic}, {"token", token}, {"after", after}, {"wait", 0}};
    if (!read.epoch.empty()) body["epoch"] = read.epoch;
    const Reply reply = relay.post("/alerts/poll", body);
    if (reply.status != 200 || !reply.body.is_object() || !reply.body.value("ok", false)) {
      read.ok = false;
      read.failure = reply.raw;
      return read;
    }
    read.epoch = reply.body["epoch"].get<std::string>();
    for (const auto& item : reply.body["alerts"]) {
      read.alerts.emplace_back(item["seq"].get<std::int64_t>(), item["alert"]);
      after = item["seq"].get<std::int64_t>();
    }
    if (!reply.body["more"].get<bool>()) return read;
  }
  read.ok = false;
  read.failure = "more than 200 pages";
  return read;
}

// The samples of a Prometheus text exposition, "name{labels}" -> value.
// Fails the test on a line that is not the format: a sample whose family has
// no `# TYPE` before it, labels that are not `key="value",...`, a value that
// is not a number, a name given twice.
inline std::map<std::string, double> parse_metrics(const std::string& text) {
  static const std::regex TYPE_LINE(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  static const std::regex HELP_LINE(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*$)");
  static const std::regex SAMPLE_LINE(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*)?\})? ([^ ]+)$)");
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.empty()) continue;
    if (std::regex_match(line, m, TYPE_LINE)) {
      EXPECT_FALSE(types.contains(m[1])) << "a second TYPE for " << m[1];
      types[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, HELP_LINE)) continue;
    if (!std::regex_match(line, m, SAMPLE_LINE)) {
      ADD_FAILURE() << "not a metrics line: " << line;
      continue;
    }
    std::string family = m[1];
    if (types[family].empty()) {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        if (family.ends_with(s) && types[family.substr(0, family.size() - s.size())] == "histogram") {
          family = family.substr(0, family.size() - s.size());
        }
      }
    }
    EXPECT_FALSE(types[family].empty()) << "a sample without its TYPE: " << line;
    double value = 0;
    try {
      std::size_t used = 0;
      const std::string number = m[5];
      value = number == "+Inf" ? INFINITY : std::stod(number, &used);
      if (number != "+Inf") EXPECT_EQ(used, number.size()) << line;
    } catch (const std::exception&) {
      ADD_FAILURE() << "not a number: " << line;
    }
    const std::string key = std::string(m[1]) + std::string(m[2]);
    EXPECT_FALSE(samples.contains(key)) << "given twice: " << key;
    samples[key] = value;
  }
  return samples;
}

}  // namespace relay_test
