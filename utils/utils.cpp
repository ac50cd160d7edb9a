// The companion module `utils`: persisting the configuration and speech.
// Symbols it uses from the executable (ConfigTree, save_config_file, ...)
// resolve against the executable at load time.
//
// Speech is libespeak-ng in this process: it synthesises and plays on a
// thread of its own (through the desktop's sound server, by pcaudiolib), so
// stopping is a call that silences it at once, with no program to end and
// reap.
#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <mutex>
#include <string>

#include "launcher/config_file.h"
#include "launcher/config_tree.h"
#include "launcher/logging.h"

namespace {

// Guards every call into espeak-ng (its API is one engine per process) and
// the state below.
std::mutex speech_mutex;
enum class Engine { untried, ready, unavailable } engine = Engine::untried;

// Under speech_mutex. Starts the engine on the first use; an engine that
// could not start (no voice data, no audio output) is not tried again, so a
// missing sound server costs one log record, not one per alert.
bool engine_ready() {
  if (engine == Engine::untried) {
    // DONT_EXIT: without it espeak-ng ends the whole process when its data
    // is missing.
    const int rate = espeak_Initialize(AUDIO_OUTPUT_PLAYBACK, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
      engine = Engine::unavailable;
      live::log_channel(live::HOST_CHANNEL)->warn("speech unavailable: espeak-ng could not start (no audio output?)");
    } else if (espeak_SetVoiceByName("cmn") != EE_OK) {
      engine = Engine::unavailable;
      espeak_Terminate();
      live::log_channel(live::HOST_CHANNEL)->warn("speech unavailable: espeak-ng has no Mandarin voice (cmn)");
    } else {
      engine = Engine::ready;
    }
  }
  return engine == Engine::ready;
}

// At unload or exit: the engine's thread and its audio stream end before
// the code they run goes away.
__attribute__((destructor)) void end_engine() {
  std::lock_guard lock(speech_mutex);
  if (engine != Engine::ready) return;
  espeak_Cancel();
  espeak_Terminate();
  engine = Engine::unavailable;
}

}  // namespace

// Thread: any. Persists the whole tree to the host's configuration file.
// Throws on failure; the components that call it ignore that, the host logs it.
extern "C" void save_config(const live::ConfigTree& cfg) {
  live::save_config_file(live::default_config_path(), cfg.snapshot());
}

// Thread: any. Stops speech output; it is silent when this returns.
extern "C" void speak_stop() {
  std::lock_guard lock(speech_mutex);
  if (engine == Engine::ready) espeak_Cancel();
}

// Thread: any. Speaks `text` in Mandarin with espeak-ng, replacing what is
// being spoken now; returns at once, the speech goes on on espeak-ng's thread.
extern "C" void speak(const char* text) {
  std::lock_guard lock(speech_mutex);
  if (!engine_ready()) return;
  espeak_Cancel();  // two speakers at once: the later one wins
  const std::string words = text ? text : "";
  if (words.empty()) return;
  // The text is data: espeakSSML is not set, so markup in an alert is read
  // out as written, never obeyed.
  espeak_Synth(words.c_str(), words.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
}

// Thread: any. Whether speech is being spoken or waits to be (1) or not (0).
extern "C" int speak_busy() {
  std::lock_guard lock(speech_mutex);
  return engine == Engine::ready && espeak_IsPlaying() ? 1 : 0;
}
