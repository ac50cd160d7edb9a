#include "receiver/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <cstring>

#include "launcher/json_text.h"
#include "launcher/logging.h"

namespace receiver {
namespace {

using Clock = std::chrono::steady_clock;

// How long one start may take to send its command line once connected.
constexpr auto SERVE_DEADLINE = std::chrono::seconds(5);

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The user id of the process at the other end of a connected local socket.
bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Writes all of `data` before `deadline`; false on failure or time-out.
bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

enum class LineRead { line, closed, timed_out, too_long };

// Reads up to and without the first '\n', before `deadline`.
LineRead read_line(int fd, std::string& line, std::size_t limit, Clock::time_point deadline) {
  line.clear();
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return LineRead::timed_out;
    if (ready < 0) return LineRead::closed;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return LineRead::closed;
    const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
    line.append(buffer, end ? static_cast<std::size_t>(end - buffer) : static_cast<std::size_t>(n));
    if (line.size() > limit) return LineRead::too_long;
    if (end) return LineRead::line;
  }
}

}  // namespace

std::string instance_name(const std::filesystem::path& config_path) {
  std::error_code ignored;
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(config_path), ignored);
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(absolute.string()), QCryptographicHash::Sha256).toHex().left(16);
  return "instance-" + digest.toStdString();
}

SingleInstance::SingleInstance(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (acceptor_.joinable()) {
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &wake, 1);
    acceptor_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path().c_str());
  }
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  // The lock file stays: removing it while others may hold it open would let
  // two starts lock two different files. Closing drops the lock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

SingleInstance::Claim SingleInstance::claim(const std::vector<std::string>& arguments, Deliver deliver,
                                            std::chrono::milliseconds patience) {
  auto log = live::log_channel(live::HOST_CHANNEL);
  const auto deadline = Clock::now() + patience;
  deliver_ = std::move(deliver);
  while (true) {
    switch (hand_over(arguments, deadline)) {
      case Handover::delivered: return Claim::handed_over;
      case Handover::no_answer:
        log->error("the running instance accepted the connection but did not take the command line within {} s",
                   patience.count() / 1000);
        return Claim::failed;
      case Handover::foreign:
        log->warn("{} belongs to another user: not handing the command line to it", socket_path().string());
        break;
      case Handover::nobody:
      case Handover::gone: break;
    }
    if (take_lock()) {
      if (!listen()) log->warn("cannot accept later starts at {}: {}", socket_path().string(), std::strerror(errno));
      return Claim::primary;
    }
    // Another start holds the lock and is about to listen (or is running
    // but stopped before it could): ask it again shortly.
    if (Clock::now() >= deadline) {
      log->error("another instance holds {} but does not accept command lines", lock_path().string());
      return Claim::failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::Handover SingleInstance::hand_over(const std::vector<std::string>& arguments,
                                                   Clock::time_point deadline) {
  sockaddr_un address;
  if (!fill_address(socket_path(), address)) return Handover::nobody;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::nobody;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A socket nobody listens on (ECONNREFUSED) or no socket (ENOENT): no
  // instance; the lock decides who becomes one.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Handover::nobody;
  if (!peer_is_us(fd)) return Handover::foreign;
  const std::string line = live::Json(arguments).dump(-1, ' ', false, live::Json::error_handler_t::replace) + "\n";
  if (line.size() > MAX_HANDOVER_BYTES) return Handover::no_answer;
  if (!write_all(fd, line, deadline)) return remaining_ms(deadline) == 0 ? Handover::no_answer : Handover::gone;
  std::string reply;
  switch (read_line(fd, reply, 64, deadline)) {
    case LineRead::line: return reply == "ok" ? Handover::delivered : Handover::gone;
    case LineRead::timed_out: return Handover::no_answer;
    case LineRead::closed:
    case LineRead::too_long: break;
  }
  return Handover::gone;  // it went away mid-way: it is quitting
}

bool SingleInstance::take_lock() {
  if (lock_fd_ >= 0) return true;
  const int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lock_fd_ = fd;
  return true;
}

bool SingleInstance::listen() {
  sockaddr_un address;
  if (!fill_address(socket_path(), address)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // We hold the lock, so whatever socket file is here belongs to an instance
  // that has ended.
  ::unlink(socket_path().c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path().c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 64) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(socket_path().c_str());
    errno = saved;
    return false;
  }
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void SingleInstance::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void SingleInstance::serve(int fd) {
  auto log = live::log_channel(live::HOST_CHANNEL);
  if (!peer_is_us(fd)) {
    log->warn("refused a command line from a process of another user");
    return;
  }
  const auto deadline = Clock::now() + SERVE_DEADLINE;
  std::string line;
  if (read_line(fd, line, MAX_HANDOVER_BYTES, deadline) != LineRead::line) {
    log->warn("ignored a hand-over from a second start that was incomplete or too long");
    return;
  }
  std::vector<std::string> arguments;
  try {
    const auto parsed = live::parse_json(line);
    if (!parsed.is_array()) throw std::invalid_argument("not a list");
    for (const auto& item : parsed) {
      if (item.is_string()) arguments.push_back(item.get<std::string>());
    }
  } catch (const std::exception& e) {
    log->warn("ignored a malformed hand-over from a second start: {}", e.what());
    return;
  }
  // Queued first, confirmed after: a start that read "ok" knows its command
  // line is in this process.
  if (deliver_) deliver_(std::move(arguments));
  write_all(fd, "ok\n", Clock::now() + SERVE_DEADLINE);
}

}  // namespace receiver
