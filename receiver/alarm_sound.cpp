#include "receiver/alarm_sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "launcher/logging.h"
#include "launcher/thread_rules.h"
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

AlarmSound::AlarmSound() = default;

AlarmSound::~AlarmSound() {
  effect_.reset();  // before its file goes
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
  LIVE_EXPECT_UI_THREAD();
  if (on_) return true;
  auto log = live::log_channel(live::HOST_CHANNEL);
  if (QMediaDevices::audioOutputs().isEmpty()) {
    // Said each time: a sound server that comes up later is used then.
    log->warn("no audio output (no sound server is running): the alarm stays silent");
    return false;
  }
  try {
    tone_file();
  } catch (const std::exception& e) {
    log->warn("alarm tone unavailable: {}", e.what());
    return false;
  }
  if (!effect_) {
    effect_ = std::make_unique<QSoundEffect>();
    // Loaded once; later alerts play what is in memory already.
    effect_->setSource(QUrl::fromLocalFile(QString::fromStdString(tone_.string())));
    QObject::connect(effect_.get(), &QSoundEffect::statusChanged, effect_.get(), [effect = effect_.get()] {
      if (effect->status() == QSoundEffect::Error) {
        live::log_channel(live::HOST_CHANNEL)->warn("the alarm tone could not be played on the audio output");
      }
    });
  }
  // Follows the output the desktop chose since the last alert (headphones
  // plugged in, a sound server restarted).
  effect_->setAudioDevice(QMediaDevices::defaultAudioOutput());
  effect_->setLoopCount(QSoundEffect::Infinite);
  effect_->play();  // plays as soon as it has loaded
  on_ = true;
  return true;
}

void AlarmSound::stop() {
  LIVE_EXPECT_UI_THREAD();
  on_ = false;
  if (effect_) effect_->stop();
}

bool AlarmSound::sounding() const { return effect_ && effect_->isPlaying(); }

}  // namespace receiver
