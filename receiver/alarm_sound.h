#pragma once
// The alarm tone: a short two-tone beep played again and again until stopped,
// through Qt Multimedia's sound effect on the desktop's sound server (no
// player program is started). The WAV file it plays is written once per
// process into this user's private runtime directory and removed with the
// AlarmSound.
//
// Thread: the UI thread (the sound effect is a Qt object of that thread and
// answers through its event loop). stop() is silent at once.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QSoundEffect;

namespace receiver {

// The tone as a complete 16-bit mono PCM WAV file.
std::vector<unsigned char> alarm_tone_wav();

class AlarmSound {
 public:
  AlarmSound();
  ~AlarmSound();
  AlarmSound(const AlarmSound&) = delete;
  AlarmSound& operator=(const AlarmSound&) = delete;

  // Starts the loop; harmless while it plays. False when the tone cannot be
  // played at all (no file for it, no audio output); the log says why.
  bool start();
  // Stops the tone at once.
  void stop();
  // Between a start that worked and the next stop.
  bool playing() const { return on_; }
  // Whether sound goes out right now (the effect has loaded and plays).
  bool sounding() const;
  // The tone file while one exists.
  std::filesystem::path tone_path() const { return tone_; }

 private:
  std::filesystem::path tone_file();

  std::filesystem::path tone_;
  std::unique_ptr<QSoundEffect> effect_;
  bool on_ = false;
};

}  // namespace receiver
