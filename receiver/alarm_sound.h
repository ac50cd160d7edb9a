#pragma once
// The alarm tone: a short two-tone beep played again and again until stopped.
// Played by a sound-server client program (paplay, else aplay), or the program
// named by $LIVE_ALARM_PLAYER, with a WAV file written once per process into
// this user's private runtime directory and removed with the AlarmSound.
//
// Thread: any; one lock. The playing loop runs on a thread of its own.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace receiver {

// The tone as a complete 16-bit mono PCM WAV file.
std::vector<unsigned char> alarm_tone_wav();

class AlarmSound {
 public:
  // `player` empty: $LIVE_ALARM_PLAYER, else paplay, else aplay on PATH.
  explicit AlarmSound(std::string player = {});
  ~AlarmSound();
  AlarmSound(const AlarmSound&) = delete;
  AlarmSound& operator=(const AlarmSound&) = delete;

  // Starts the loop; harmless while it plays. False without a player.
  bool start();
  // Stops the tone at once (the playing program is ended).
  void stop();
  bool playing() const;

 private:
  void loop();
  std::filesystem::path tone_file();

  std::string player_;
  std::filesystem::path tone_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool playing_ = false;
  pid_t child_ = -1;
  std::thread thread_;
};

}  // namespace receiver
