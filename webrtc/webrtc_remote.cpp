#include "webrtc/webrtc_remote.h"

#include <gst/gst.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "launcher/logging.h"
#include "webrtc/codecs.h"
#include "webrtc/peer_connection.h"

namespace live::webrtc {

std::shared_ptr<spdlog::logger> logger() { return log_channel(WEBRTC_CHANNEL); }

void load_component() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto started = std::chrono::steady_clock::now();
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    _install_h264_preference();
    warm_up_stack();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logger()->info("WebRTC stack ready in {} ms", took.count());
  });
}

namespace {

// Joined when the process ends, so that the warm-up never runs on into the
// teardown of what it uses (the log channels, GStreamer's registry).
struct WarmUpThread {
  std::thread thread;
  ~WarmUpThread() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

void warm_up_in_background() {
  static WarmUpThread warm_up;
  static std::once_flag once;
  std::call_once(once, [] { warm_up.thread = std::thread([] { load_component(); }); });
}

}  // namespace live::webrtc
