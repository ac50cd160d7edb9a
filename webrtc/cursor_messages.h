#pragma once
// What the viewer page hears of the remote pointer, on the data channel it
// opens for it ("cursor", reliable and ordered): JSON texts, each one whole
// message (tools/relay/PROTOCOL.md has the format).
//
//   {"cursor": {"serial": N, "w": W, "h": H, "hot_x": X, "hot_y": Y, "png": "<base64>"}}
//       an image the viewer has not had yet; "png" empty when the image
//       cannot go (over MAX_CURSOR_MESSAGE_BYTES): the page shows its own
//   {"cursor": {"serial": N}}
//       the image of serial N again, which the viewer already has
//   {"pointer": {"x": X, "y": Y, "visible": B, "screen_w": SW, "screen_h": SH}}
//       where the hotspot is, in pixels of the shared monitor (SW x SH);
//       visible false while it is on another monitor
//
// Thread: any (pure functions).
#include <cstdint>
#include <string>

#include "platform/cursor_source.h"

namespace live::webrtc {

inline constexpr const char* CURSOR_CHANNEL_LABEL = "cursor";

// Below the size the SCTP stack starts handing messages up in pieces
// (SCTP_PIECE_SIZE), and below every browser's a=max-message-size: a cursor
// image never becomes the first message a viewer has to take in pieces.
inline constexpr std::size_t MAX_CURSOR_MESSAGE_BYTES = 64 * 1024 - 1;

// The image as PNG (8-bit RGBA, FFmpeg's encoder); empty on failure.
std::string encode_cursor_png(const platform::CursorImage& image);

std::string cursor_image_message(const platform::CursorImage& image);
std::string cursor_again_message(std::uint64_t serial);
std::string pointer_message(const platform::PointerState& pointer, const platform::MonitorRect& monitor);

}  // namespace live::webrtc
