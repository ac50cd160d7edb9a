/*
 * Builds the JSON texts for the cursor channel. An image goes from raw RGBA through PNG and base64
 * into the "cursor" message, while the other two messages only wrap numbers. A failed encoding is
 * not reported: it travels as an empty string and ends up as an empty "png". CursorSender::tick
 * picks the message, sending the full image for a serial it does not remember and the short form
 * otherwise.
 */
#include "webrtc/cursor_messages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <glib.h>

#include <memory>

#include "launcher/config_tree.h"

namespace live::webrtc {
namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

std::string encode_cursor_png(const platform::CursorImage& image) {
  // The first factor is widened before multiplying, so large sizes do not overflow int. A 32x32
  // image must hold exactly 4096 bytes, since the encoder reads by these dimensions.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return {};
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return {};
  std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
  if (!context) return {};
  context->width = image.width;
  context->height = image.height;
  context->pix_fmt = AV_PIX_FMT_RGBA;
  context->time_base = {1, 1};
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !packet) return {};
  frame->format = AV_PIX_FMT_RGBA;
  frame->width = image.width;
  frame->height = image.height;
  // The encoder reads the pixels where they are (it copies a frame that
  // holds no buffer of its own), within this call.
  frame->data[0] = const_cast<std::uint8_t*>(image.rgba.data());
  // Rows lie back to back without padding: 32 pixels make a stride of 128 bytes.
  frame->linesize[0] = image.width * 4;
  if (avcodec_send_frame(context.get(), frame.get()) < 0) return {};
  // The null frame starts draining, so the one packet comes out even if the encoder delays its
  // output.
  if (avcodec_send_frame(context.get(), nullptr) < 0) return {};
  if (avcodec_receive_packet(context.get(), packet.get()) < 0) return {};
  return std::string(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
}

std::string cursor_image_message(const platform::CursorImage& image) {
  const std::string png = base64(encode_cursor_png(image));
  Json cursor = {{"serial", image.serial}, {"w", image.width},        {"h", image.height},
                 {"hot_x", image.hot_x},  {"hot_y", image.hot_y}, {"png", png}};
  std::string text = Json{{"cursor", cursor}}.dump();
  // The limit applies to the whole text, and base64 makes 4 characters of 3 bytes: a PNG of 49152
  // bytes already gives 65536 and is dropped. Serial, size and hotspot still go out.
  if (text.size() <= MAX_CURSOR_MESSAGE_BYTES) return text;
  cursor["png"] = "";
  return Json{{"cursor", cursor}}.dump();
}

std::string cursor_again_message(std::uint64_t serial) { return Json{{"cursor", {{"serial", serial}}}}.dump(); }

std::string pointer_message(const platform::PointerState& pointer, const platform::MonitorRect& monitor) {
  return Json{{"pointer",
               {{"x", pointer.x},
                {"y", pointer.y},
                {"visible", pointer.on_monitor},
                {"screen_w", monitor.width},
                {"screen_h", monitor.height}}}}
      .dump();
}

}  // namespace live::webrtc
