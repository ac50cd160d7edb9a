// The remote pointer apart from the picture, against a real X server: the
// X11 cursor source (image, hotspot, serial, position on the shared
// monitor), and what the cursor sender puts on the viewer's channel.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/config_tree.h"
#include "platform/cursor_source.h"
#include "platform/screen_capture.h"
#include "tests/webrtc/xvfb_pointer.h"
#include "tests/webrtc/xvfb_screen.h"
#include "webrtc/cursor_messages.h"
#include "webrtc/cursor_sender.h"
#include "webrtc/peer_connection.h"

using live::Json;
using live::platform::CursorImage;
using live::platform::MonitorRect;
using test_support::PointerDesktop;
using test_support::PointerShape;

namespace {

constexpr PointerShape ARROW{20, 30, 3, 5, 0xFF0000, 0x0000FF};
constexpr PointerShape BEAM{12, 24, 6, 11, 0x00FF00, 0x000000};

// The RGBA pixel at x, y of an image.
std::vector<int> pixel(const CursorImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

std::vector<int> opaque(unsigned long rgb) {
  return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF), 255};
}

// The track shares this monitor (ScreenVideoTrack: the primary, entry 1).
MonitorRect shared_monitor() {
  auto capture = live::platform::open_x11_screen_capture();
  const auto monitors = capture->monitors();
  return monitors.size() > 1 ? monitors[1] : monitors[0];
}

TEST(CursorSource, ImageHotspotAndSerialFollowTheCursorShown) {
  test_support::XvfbScreen screen(1280, 720);
  PointerDesktop desktop(screen.display());
  const Cursor arrow = desktop.make(ARROW);
  const Cursor beam = desktop.make(BEAM);
  auto source = live::platform::open_x11_cursor_source();
  const MonitorRect monitor{0, 0, 1280, 720};

  struct Step {
    const char* what;
    Cursor cursor;
    const PointerShape* shape;
    int x, y;
    bool same_serial_as_first;  // the first step's cursor shown again
  };
  const Step steps[] = {
      {"an arrow", arrow, &ARROW, 100, 200, true},
      {"the arrow, moved", arrow, &ARROW, 640, 360, true},
      {"a text beam", beam, &BEAM, 640, 360, false},
      {"the arrow again", arrow, &ARROW, 10, 20, true},
  };
  std::uint64_t first_serial = 0;
  std::shared_ptr<const CursorImage> previous;
  Cursor previous_cursor = None;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    desktop.show(step.cursor);
    desktop.warp(step.x, step.y);
    const auto state = source->pointer(monitor);
    const auto image = source->image();
    ASSERT_TRUE(image);
    EXPECT_EQ(state.serial, image->serial);
    EXPECT_EQ(state.x, step.x);
    EXPECT_EQ(state.y, step.y);
    EXPECT_TRUE(state.on_monitor);
    EXPECT_EQ(image->width, step.shape->width);
    EXPECT_EQ(image->height, step.shape->height);
    EXPECT_EQ(image->hot_x, step.shape->hot_x);
    EXPECT_EQ(image->hot_y, step.shape->hot_y);
    ASSERT_EQ(image->rgba.size(), static_cast<std::size_t>(image->width * image->height * 4));
    EXPECT_EQ(pixel(*image, 0, 0), opaque(step.shape->foreground));
    EXPECT_EQ(pixel(*image, image->width - 1, 0), opaque(step.shape->background));
    EXPECT_EQ(pixel(*image, 0, image->height - 1)[3], 0);
    if (first_serial == 0) first_serial = state.serial;
    EXPECT_EQ(state.serial == first_serial, step.same_serial_as_first);
    // A pointer that only moved keeps its image object: nothing fetched.
    if (previous && step.cursor == previous_cursor) EXPECT_EQ(image, previous);
    previous = image;
    previous_cursor = step.cursor;
  }
}

TEST(CursorSource, PositionIsRelativeToTheSharedMonitor) {
  test_support::XvfbScreen screen(1920, 1080);
  PointerDesktop desktop(screen.display());
  const MonitorRect left{0, 0, 800, 600};
  const MonitorRect primary{800, 100, 1120, 700};
  desktop.two_monitors(left, primary);
  const MonitorRect monitor = shared_monitor();
  ASSERT_EQ(monitor, primary);
  auto source = live::platform::open_x11_cursor_source();

  struct Case {
    int x, y;  // on the desktop
    bool on_monitor;
    int monitor_x, monitor_y;
  };
  const Case cases[] = {
      {800, 100, true, 0, 0},           // the primary's top left
      {1919, 799, true, 1119, 699},     // its bottom right
      {1000, 450, true, 200, 350},      //
      {799, 300, false, -1, 200},       // just left of it, on the other monitor
      {1000, 99, false, 200, -1},       // just above it
      {1000, 800, false, 200, 700},     // just below it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    desktop.warp(c.x, c.y);
    const auto state = source->pointer(monitor);
    EXPECT_EQ(state.on_monitor, c.on_monitor);
    EXPECT_EQ(state.x, c.monitor_x);
    EXPECT_EQ(state.y, c.monitor_y);
  }
}

// The viewer's side of a channel: every message the sender puts on it.
// Thread: the test's.
struct RecordedChannel {
  std::shared_ptr<live::webrtc::RTCDataChannel> channel = std::make_shared<live::webrtc::RTCDataChannel>();
  std::vector<Json> messages;
  std::uint64_t buffered = 0;
  RecordedChannel() {
    channel->label = live::webrtc::CURSOR_CHANNEL_LABEL;
    channel->set_transport(
        [this](const std::string& text) {
          messages.push_back(Json::parse(text));
          return true;
        },
        [this] { return buffered; });
  }
  std::vector<Json> take() { return std::exchange(messages, {}); }
};

// The PNG of a cursor message, decoded as the browser would.
CursorImage decode_png(const Json& cursor) {
  const std::string text = cursor["png"].get<std::string>();
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  CursorImage image;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(size)) == 0) {
    std::copy_n(bytes, size, packet->data);
    if (avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, frame) == 0 &&
        frame->format == AV_PIX_FMT_RGBA) {
      image.width = frame->width;
      image.height = frame->height;
      for (int y = 0; y < frame->height; ++y) {
        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        image.rgba.insert(image.rgba.end(), row, row + frame->width * 4);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  g_free(bytes);
  return image;
}

Json pointer(int x, int y, bool visible, const MonitorRect& monitor) {
  return Json{{"pointer",
               {{"x", x}, {"y", y}, {"visible", visible}, {"screen_w", monitor.width}, {"screen_h", monitor.height}}}};
}

// What the viewer hears, tick by tick, as a desktop's programs change the
// pointer: each image once, its serial alone when it comes back, a position
// only when it moved (and while it is off the shared monitor, only that).
TEST(CursorSender, TellsTheViewerEachImageOnceAndEachMove) {
  test_support::XvfbScreen screen(1920, 1080);
  PointerDesktop desktop(screen.display());
  const MonitorRect left{0, 0, 800, 600};
  const MonitorRect primary{800, 100, 1120, 700};
  desktop.two_monitors(left, primary);
  const Cursor arrow = desktop.make(ARROW);
  const Cursor beam = desktop.make(BEAM);
  auto source = live::platform::open_x11_cursor_source();
  RecordedChannel viewer;
  const MonitorRect monitor = shared_monitor();
  auto sender = std::make_shared<live::webrtc::CursorSender>(source, viewer.channel, [monitor] { return monitor; });

  desktop.show(arrow);
  desktop.warp(900, 300);
  ASSERT_TRUE(sender->tick());
  auto heard = viewer.take();
  ASSERT_EQ(heard.size(), 2u) << Json(heard).dump();
  const Json arrow_message = heard[0]["cursor"];
  EXPECT_EQ(arrow_message["w"], ARROW.width);
  EXPECT_EQ(arrow_message["h"], ARROW.height);
  EXPECT_EQ(arrow_message["hot_x"], ARROW.hot_x);
  EXPECT_EQ(arrow_message["hot_y"], ARROW.hot_y);
  const CursorImage decoded = decode_png(arrow_message);
  ASSERT_TRUE(source->image());
  EXPECT_EQ(decoded.width, ARROW.width);
  EXPECT_EQ(decoded.height, ARROW.height);
  EXPECT_EQ(decoded.rgba, source->image()->rgba);  // every pixel, transparency included
  EXPECT_EQ(heard[1], pointer(100, 200, true, monitor));
  const Json arrow_serial = arrow_message["serial"];

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Json> heard;  // "image": a whole image of its own is expected there
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, {}},
      {"the pointer moved", [&] { desktop.warp(1500, 700); }, {pointer(700, 600, true, monitor)}},
      {"another image, same place", [&] { desktop.show(beam); }, {"image"}},
      {"the arrow again: its serial alone", [&] { desktop.show(arrow); },
       {Json{{"cursor", {{"serial", arrow_serial}}}}}},
      {"onto the other monitor", [&] { desktop.warp(300, 300); }, {pointer(-500, 200, false, monitor)}},
      {"about on the other monitor", [&] { desktop.warp(400, 350); }, {}},
      {"back", [&] { desktop.warp(801, 101); }, {pointer(1, 1, true, monitor)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_TRUE(sender->tick());
    heard = viewer.take();
    ASSERT_EQ(heard.size(), step.heard.size()) << Json(heard).dump();
    for (std::size_t i = 0; i < heard.size(); ++i) {
      if (step.heard[i] == "image") {
        const Json& cursor = heard[i]["cursor"];
        EXPECT_NE(cursor["serial"], arrow_serial);
        EXPECT_EQ(cursor["w"], BEAM.width);
        EXPECT_EQ(cursor["hot_y"], BEAM.hot_y);
        EXPECT_EQ(decode_png(cursor).rgba, source->image()->rgba);
      } else {
        EXPECT_EQ(heard[i], step.heard[i]);
      }
    }
  }

  // A channel that cannot keep up: the moves in between are skipped, and
  // the viewer hears the latest once it drains.
  viewer.buffered = live::webrtc::CursorSender::MAX_BUFFERED + 1;
  for (int x : {900, 1000, 1100}) {
    desktop.warp(x, 400);
    ASSERT_TRUE(sender->tick());
  }
  EXPECT_TRUE(viewer.take().empty());
  viewer.buffered = 0;
  ASSERT_TRUE(sender->tick());
  EXPECT_EQ(viewer.take(), std::vector<Json>{pointer(300, 300, true, monitor)});
}

TEST(CursorSender, AChannelThatRefusesEndsTheTicks) {
  test_support::XvfbScreen screen(640, 480);
  auto source = live::platform::open_x11_cursor_source();
  auto channel = std::make_shared<live::webrtc::RTCDataChannel>();
  int offered = 0;
  channel->set_transport([&](const std::string&) { return ++offered < 0; }, [] { return std::uint64_t{0}; });
  live::webrtc::CursorSender sender(source, channel, [] { return MonitorRect{0, 0, 640, 480}; });
  EXPECT_FALSE(sender.tick());
  EXPECT_EQ(offered, 1);
}

// An image whose message would pass the bound goes without its pixels (the
// page shows its own pointer then); small ones keep them.
TEST(CursorMessages, AnImageTooLargeForOneMessageGoesWithoutItsPixels) {
  struct Case {
    int size;
    bool noise;  // pixels PNG cannot shrink
    bool png_kept;
  };
  for (const Case c : {Case{32, true, true}, Case{64, false, true}, Case{256, true, false}}) {
    SCOPED_TRACE(c.size);
    CursorImage image{7, c.size, c.size, 1, 2, {}};
    image.rgba.resize(static_cast<std::size_t>(c.size) * c.size * 4, 0x80);
    std::uint32_t seed = 12345;
    if (c.noise) {
      for (auto& byte : image.rgba) byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    }
    const std::string text = live::webrtc::cursor_image_message(image);
    EXPECT_LE(text.size(), live::webrtc::MAX_CURSOR_MESSAGE_BYTES);
    const Json cursor = Json::parse(text)["cursor"];
    EXPECT_EQ(cursor["serial"], 7);
    EXPECT_EQ(cursor["w"], c.size);
    EXPECT_EQ(cursor["hot_y"], 2);
    EXPECT_EQ(!cursor["png"].get<std::string>().empty(), c.png_kept);
    if (c.png_kept) EXPECT_EQ(decode_png(cursor).rgba, image.rgba);
  }
}

}  // namespace
