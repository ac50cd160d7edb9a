#pragma once
// Named log channels. Components write to their own channel; the host decides
// where records end up (configure_logging).
// Thread: any (spdlog loggers are thread-safe).
#include <filesystem>
#include <memory>

#include <spdlog/logger.h>

namespace live {

inline constexpr const char* ANCHOR_CHANNEL = "anchor_receiver";
inline constexpr const char* WEBRTC_CHANNEL = "webrtc_remote";
inline constexpr const char* HOST_CHANNEL = "live_receiver";  // the launcher and the business module

// The channel's logger; created on first use writing to stderr only.
std::shared_ptr<spdlog::logger> log_channel(const char* name);

// Every channel writes to stderr and to a rotating file "live-receiver.log"
// in `dir` (5 MB x 3). Channels created later get the same sinks.
void configure_logging(const std::filesystem::path& dir);

// Inside a catch block at a boundary where a failure must not go further
// (a UI event, a best-effort stop): the failure being handled, logged once
// as an error on `channel` with its trace, saying what was being done.
void log_caught_failure(const char* channel, const char* doing) noexcept;

}  // namespace live
