#include "webrtc/webrtc_remote.h"

#include <gst/gst.h>
#include <malloc.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <spdlog/fmt/ranges.h>

#include "launcher/logging.h"
#include "webrtc/codecs.h"
#include "webrtc/peer_connection.h"

namespace live::webrtc {
namespace {

// glibc gives each thread that allocates while others hold the lock an
// arena of its own, up to eight per core, and keeps what an arena once
// held. GStreamer, libnice and the encoder start threads of their own for
// every session, so a detector's memory grew with the machine's core count
// (a hundred visits: +6 MiB with one arena, +22 MiB with sixteen, +57 MiB on
// fifteen cores with the default) though its heap in use stayed at 5 MiB.
// Two arenas keep the session threads from queueing on one lock. Set before
// main, while the process has few threads, since glibc fixes its arena
// limit once the ninth arena is made.
constexpr int MALLOC_ARENAS = 2;

__attribute__((constructor)) void bound_malloc_arenas() { mallopt(M_ARENA_MAX, MALLOC_ARENAS); }

}  // namespace

std::shared_ptr<spdlog::logger> logger() { return log_channel(WEBRTC_CHANNEL); }

namespace {
StackReadiness readiness;  // written once, under load_component's once flag
}  // namespace

void load_component() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto started = std::chrono::steady_clock::now();
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    readiness = check_stack();
    if (!readiness.ready()) {
      logger()->error("WebRTC stack cannot serve viewers: {} missing (packages: {})", fmt::join(readiness.missing, ", "),
                      fmt::join(readiness.packages, ", "));
      return;
    }
    _install_h264_preference();
    warm_up_stack();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logger()->info("WebRTC stack ready in {} ms", took.count());
  });
}

const StackReadiness& stack_readiness() {
  load_component();
  return readiness;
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

void warm_up_in_background(std::function<void(const StackReadiness&)> done) {
  static WarmUpThread warm_up;
  static std::once_flag once;
  bool started = false;
  std::call_once(once, [&] {
    started = true;
    warm_up.thread = std::thread([done = std::move(done)] {
      load_component();
      if (done) done(readiness);
    });
  });
  // Called again: the warm-up is under way or over; this caller waits.
  if (!started && done) done(stack_readiness());
}

}  // namespace live::webrtc
