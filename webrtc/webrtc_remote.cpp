#include "webrtc/webrtc_remote.h"

#include <gst/gst.h>

#include <mutex>

#include "launcher/logging.h"
#include "webrtc/codecs.h"
#include "webrtc/peer_connection.h"

namespace live::webrtc {

std::shared_ptr<spdlog::logger> logger() { return log_channel(WEBRTC_CHANNEL); }

void load_component() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    _install_h264_preference();
    warm_up_stack();
  });
}

}  // namespace live::webrtc
