#pragma once
// The anchor alert extension.
#include <memory>

#include <spdlog/logger.h>

namespace live::anchor {

// The extension's log channel, `anchor_receiver`.
std::shared_ptr<spdlog::logger> logger();

}  // namespace live::anchor
