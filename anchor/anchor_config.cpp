#include "anchor/anchor_features.h"

#include "launcher/logging.h"

namespace live::anchor {

std::shared_ptr<spdlog::logger> logger() { return log_channel(ANCHOR_CHANNEL); }

}  // namespace live::anchor
