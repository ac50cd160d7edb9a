#include "receiver/alarm_sound.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "launcher/logging.h"
#include "platform/process.h"
#include "receiver/runtime_dir.h"

namespace receiver {
namespace {

constexpr int SAMPLE_RATE = 16000;

void put16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
void put32(std::vector<unsigned char>& out, unsigned v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

}  // namespace

std::vector<unsigned char> alarm_tone_wav() {
  // 880 Hz then 660 Hz, 0.25 s each with short gaps: audible over music and
  // unlike the platform's own notification sounds.
  std::vector<short> samples;
  auto tone = [&](double hz, double seconds) {
    const int n = static_cast<int>(seconds * SAMPLE_RATE);
    for (int i = 0; i < n; ++i) {
      const double fade = std::min({1.0, i / 160.0, (n - i) / 160.0});  // no clicks at the edges
      samples.push_back(static_cast<short>(12000 * fade * std::sin(2 * M_PI * hz * i / SAMPLE_RATE)));
    }
  };
  auto gap = [&](double seconds) { samples.insert(samples.end(), static_cast<std::size_t>(seconds * SAMPLE_RATE), 0); };
  tone(880, 0.25);
  gap(0.05);
  tone(660, 0.25);
  gap(0.15);

  std::vector<unsigned char> out;
  const unsigned data_bytes = static_cast<unsigned>(samples.size() * 2);
  for (char c : std::string("RIFF")) out.push_back(static_cast<unsigned char>(c));
  put32(out, 36 + data_bytes);
  for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<unsigned char>(c));
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, SAMPLE_RATE);
  put32(out, SAMPLE_RATE * 2);
  put16(out, 2);
  put16(out, 16);
  for (char c : std::string("data")) out.push_back(static_cast<unsigned char>(c));
  put32(out, data_bytes);
  for (short s : samples) put16(out, static_cast<unsigned short>(s));
  return out;
}

AlarmSound::AlarmSound(std::string player) : player_(std::move(player)) {
  if (player_.empty()) {
    if (const char* chosen = std::getenv("LIVE_ALARM_PLAYER"); chosen && *chosen) player_ = chosen;
  }
  if (player_.empty()) player_ = find_on_path("paplay");
  if (player_.empty()) player_ = find_on_path("aplay");
}

AlarmSound::~AlarmSound() {
  stop();
  std::error_code ignored;
  if (!tone_.empty()) std::filesystem::remove(tone_, ignored);
}

std::filesystem::path AlarmSound::tone_file() {
  if (!tone_.empty()) return tone_;
  // A fresh name made exclusively in our own directory: no other user can
  // have put a file or a symlink there for us to write through.
  std::string name = (private_runtime_dir() / "alarm-XXXXXX.wav").string();
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
  const auto wav = alarm_tone_wav();
  std::size_t done = 0;
  while (done < wav.size()) {
    const ssize_t n = ::write(fd, wav.data() + done, wav.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(name.c_str());
      throw std::runtime_error("cannot write " + name + ": " + std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  tone_ = name;
  return tone_;
}

bool AlarmSound::start() {
  std::unique_lock lock(mutex_);
  if (playing_) return true;
  if (player_.empty()) {
    live::log_channel(live::HOST_CHANNEL)->warn("no sound player found (paplay, aplay): the alarm stays silent");
    return false;
  }
  if (thread_.joinable()) {
    lock.unlock();
    thread_.join();  // a loop that ended on its own (stop raced with its end)
    lock.lock();
  }
  try {
    tone_file();
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("alarm tone unavailable: {}", e.what());
    return false;
  }
  stop_ = false;
  playing_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void AlarmSound::loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    pid_t pid = -1;
    try {
      pid = live::platform::spawn_quiet({player_, tone_.string()});
    } catch (const std::exception& e) {
      live::log_channel(live::HOST_CHANNEL)->warn("alarm player {} failed: {}", player_, e.what());
      break;
    }
    child_ = pid;
    // A player that exits at once (no sound server) must not spin: at least
    // one tone's length passes between two starts.
    const auto earliest_next = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    // Woken by the player's end; stop() ends it at once with a signal. It
    // is waited for without being reaped, so that its pid stays ours (and
    // safe for stop() to signal) until child_ no longer names it.
    lock.unlock();
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    lock.lock();
    child_ = -1;
    ::waitpid(pid, nullptr, 0);  // it has ended: this only reaps
    wake_.wait_until(lock, earliest_next, [this] { return stop_; });
  }
  playing_ = false;
}

void AlarmSound::stop() {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (child_ > 0) ::kill(child_, SIGTERM);  // not yet reaped: still our child
    wake_.notify_all();
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();
}

bool AlarmSound::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

}  // namespace receiver
