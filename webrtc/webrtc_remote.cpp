#include "webrtc/webrtc_remote.h"

#include "launcher/logging.h"

namespace live::webrtc {

std::shared_ptr<spdlog::logger> logger() { return log_channel(WEBRTC_CHANNEL); }

}  // namespace live::webrtc
