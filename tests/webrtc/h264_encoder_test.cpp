#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "webrtc/h264_encoder.h"
#include "webrtc/settled_blocks.h"
#include "webrtc/video_frame.h"
#include "webrtc/yuv_converter.h"

using live::webrtc::AVFramePtr;
using live::webrtc::CodecContextPtr;
using live::webrtc::H264Codec;
using live::webrtc::HardwareH264Encoder;

namespace {

// An rgb24 frame: left half one colour, right half another.
AVFramePtr test_frame(int width, int height, std::int64_t pts = 0) {
  auto frame = live::webrtc::make_rgb24_frame(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame->data[0] + y * frame->linesize[0] + x * 3;
      if (x < width / 2) { p[0] = 200; p[1] = 40; p[2] = 40; }
      else { p[0] = 30; p[1] = 60; p[2] = 220; }
    }
  }
  frame->pts = pts;
  return frame;
}

// The same picture as the screen track hands it over: I420, converted from
// BGRA pixels.
AVFramePtr i420_test_frame(int width, int height, std::int64_t pts = 0) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      if (x < width / 2) { p[0] = 40; p[1] = 40; p[2] = 200; }
      else { p[0] = 220; p[1] = 60; p[2] = 30; }
      p[3] = 255;
    }
  }
  auto frame = live::webrtc::make_i420_frame(width, height);
  live::webrtc::BgraToI420().convert(bgra.data(), width * 4, width, height, *frame);
  frame->pts = pts;
  return frame;
}

// Plays a machine with some encoders present: "opens" answers which names
// open; those that open are real libx264 encoders under the given name.
class ScriptedEncoder : public HardwareH264Encoder {
 public:
  std::vector<std::string> opens;
  std::vector<std::string> tried;

 protected:
  CodecContextPtr open_codec(const H264Codec& entry, int width, int height) override {
    tried.push_back(entry.name);
    if (std::find(opens.begin(), opens.end(), entry.name) == opens.end()) {
      throw std::runtime_error(std::string(entry.name) + " is not available here");
    }
    return HardwareH264Encoder::open_codec(live::webrtc::SOFTWARE_CODEC, width, height);
  }
};

TEST(EncoderOrder, HardwareFirstThenSoftware) {
  std::vector<std::string> names;
  for (const auto* c : live::webrtc::encoder_order()) names.push_back(c->name);
  EXPECT_THAT(names, testing::ElementsAre("h264_mf", "h264_nvenc", "h264_qsv", "h264_amf", "libx264"));
}

TEST(EncoderSelection, FirstThatOpensWinsAndIsRetriedAfterARebuild) {
  ScriptedEncoder encoder;
  encoder.opens = {"h264_qsv", "libx264"};
  auto frame = test_frame(320, 240);
  encoder._encode_frame(*frame, true);
  EXPECT_EQ(encoder.codec_name, "h264_qsv");
  EXPECT_THAT(encoder.tried, testing::ElementsAre("h264_mf", "h264_nvenc", "h264_qsv"));

  // Media Foundation turns up (a driver installed): the next rebuild picks it.
  encoder.opens.push_back("h264_mf");
  encoder.tried.clear();
  auto bigger = test_frame(640, 480);
  encoder._encode_frame(*bigger, false);
  EXPECT_EQ(encoder.codec_name, "h264_mf");
  EXPECT_THAT(encoder.tried, testing::ElementsAre("h264_mf"));
}

TEST(EncoderSelection, NoneOpensGivesTheLastFailureAndRetriesNextFrame) {
  ScriptedEncoder encoder;
  auto frame = test_frame(320, 240);
  try {
    encoder._encode_frame(*frame, false);
    FAIL() << "encoded without an encoder";
  } catch (const live::webrtc::EncoderUnavailable& e) {
    EXPECT_STREQ(e.what(), "H264 encoder unavailable: libx264 is not available here");
  }
  EXPECT_EQ(encoder.codec, nullptr);
  encoder.tried.clear();
  encoder.opens = {"libx264"};
  EXPECT_NO_THROW(encoder._encode_frame(*frame, false));
  EXPECT_EQ(encoder.tried.size(), 5u);
}

TEST(EncoderRebuild, BitrateDriftTable) {
  struct Row {
    std::int64_t target, rate;
    bool rebuild;
  };
  const Row rows[] = {{1'100'000, 1'000'000, false}, {900'000, 1'000'000, false}, {1'100'001, 1'000'000, true},
                      {899'999, 1'000'000, true},   {1, 0, true},                 {0, 0, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(HardwareH264Encoder::bitrate_drift(r.target, r.rate) > 0.1, r.rebuild) << r.target << " vs " << r.rate;
  }
}

TEST(EncoderRebuild, SizeAndTargetChangesReopenSteadyStreamsDoNot) {
  // The rule for an encoder that cannot take a new rate while running (the
  // hardware entries of the table; libx264 plays the one of AMF here).
  ScriptedEncoder encoder;
  encoder.opens = {"h264_amf"};
  auto frame = test_frame(320, 240);
  encoder._encode_frame(*frame, true);
  encoder.tried.clear();
  encoder.target_bitrate = 1'100'000;  // exactly 10 %: kept
  encoder._encode_frame(*frame, false);
  EXPECT_TRUE(encoder.tried.empty());
  encoder.target_bitrate = 1'200'000;
  encoder._encode_frame(*frame, false);
  EXPECT_EQ(encoder.tried.size(), 4u);
  EXPECT_EQ(encoder.codec->bit_rate, 1'200'000);
  encoder.tried.clear();
  auto other = test_frame(480, 270);
  encoder._encode_frame(*other, false);
  EXPECT_EQ(encoder.tried.size(), 4u);
  EXPECT_EQ(encoder.codec->width, 480);
}

// libx264 takes the same moves in place; only a new size reopens it.
TEST(EncoderRebuild, Libx264IsReopenedOnlyForANewSize) {
  ScriptedEncoder encoder;
  encoder.opens = {"libx264"};
  auto frame = test_frame(320, 240);
  encoder._encode_frame(*frame, true);
  encoder.tried.clear();
  encoder.target_bitrate = 1'100'000;
  encoder._encode_frame(*frame, false);
  encoder.target_bitrate = 1'200'000;
  encoder._encode_frame(*frame, false);
  encoder.target_bitrate = 3'000'000;
  encoder._encode_frame(*frame, false);
  EXPECT_TRUE(encoder.tried.empty());
  EXPECT_EQ(encoder.codec->bit_rate, 3'000'000);
  EXPECT_EQ(encoder.codec->rc_max_rate, 3'000'000);
  auto other = test_frame(480, 270);
  encoder._encode_frame(*other, false);
  EXPECT_EQ(encoder.tried.size(), 5u);
  EXPECT_EQ(encoder.codec->width, 480);
}

TEST(EncoderRebuild, OddFramesAreEncodedWithoutRebuildingEveryFrame) {
  ScriptedEncoder encoder;
  encoder.opens = {"libx264"};
  auto frame = test_frame(1280, 719);
  auto first = encoder._encode_frame(*frame, true);
  EXPECT_FALSE(first.nal_units.empty());
  EXPECT_EQ(encoder.codec->width, 1280);
  EXPECT_EQ(encoder.codec->height, 718);
  encoder.tried.clear();
  for (int i = 0; i < 5; ++i) encoder._encode_frame(*frame, false);
  EXPECT_TRUE(encoder.tried.empty());
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  const std::vector<std::uint8_t> stream{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6};
  auto units = live::webrtc::H264EncoderBase::split_annexb(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (std::pair<std::size_t, std::size_t>{4, 3}));
  EXPECT_EQ(units[1], (std::pair<std::size_t, std::size_t>{10, 2}));
  EXPECT_EQ(units[2], (std::pair<std::size_t, std::size_t>{16, 4}));
}

// Real libx264 output, decoded back with FFmpeg's decoder, from rgb24
// pictures and from the I420 ones the screen track gives (odd sizes too).
TEST(Libx264, OutputDecodesToTheSourcePicture) {
  for (auto [w, h, i420] : {std::tuple{640, 360, false}, std::tuple{1280, 719, false}, std::tuple{640, 360, true},
                            std::tuple{1280, 719, true}}) {
    HardwareH264Encoder encoder;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(decoder, nullptr);
    CodecContextPtr dec(avcodec_alloc_context3(decoder));
    ASSERT_EQ(avcodec_open2(dec.get(), decoder, nullptr), 0);
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    int decoded = 0;
    int keyframes_seen = 0;
    for (int i = 0; i < 10; ++i) {
      auto frame = i420 ? i420_test_frame(w, h, i * 3000) : test_frame(w, h, i * 3000);
      auto out = encoder._encode_frame(*frame, i == 0 || i == 6);
      // The encoder holds no reference to the picture afterwards: the
      // track can write its next one into the same buffer.
      EXPECT_TRUE(av_frame_is_writable(frame.get()));
      for (std::size_t n = 0; n < out.nal_units.size(); ++n) {
        if ((out.nal(n)[0] & 0x1F) == 5) ++keyframes_seen;  // IDR slice
      }
      if (out.data.empty()) continue;
      packet->data = out.data.data();
      packet->size = static_cast<int>(out.data.size());
      ASSERT_EQ(avcodec_send_packet(dec.get(), packet), 0);
      while (avcodec_receive_frame(dec.get(), picture) == 0) {
        ++decoded;
        EXPECT_EQ(picture->width, w & ~1);
        EXPECT_EQ(picture->height, h & ~1);
        // Convert one pixel from each half back to RGB through swscale.
        SwsContext* to_rgb = sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                                            picture->width, picture->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                            nullptr, nullptr);
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(picture->width) * picture->height * 3);
        std::uint8_t* dst[1] = {rgb.data()};
        int stride[1] = {picture->width * 3};
        sws_scale(to_rgb, picture->data, picture->linesize, 0, picture->height, dst, stride);
        sws_freeContext(to_rgb);
        const std::uint8_t* left = rgb.data() + (h / 2) * stride[0] + (w / 4) * 3;
        const std::uint8_t* right = rgb.data() + (h / 2) * stride[0] + (3 * w / 4) * 3;
        EXPECT_NEAR(left[0], 200, 12);
        EXPECT_NEAR(left[2], 40, 12);
        EXPECT_NEAR(right[0], 30, 12);
        EXPECT_NEAR(right[2], 220, 12);
      }
    }
    EXPECT_GE(decoded, 8) << w << "x" << h << (i420 ? " I420" : " rgb24");
    EXPECT_GE(keyframes_seen, 2) << "a forced keyframe must give an IDR";
    EXPECT_EQ(encoder.codec_name, "libx264");
    av_packet_free(&packet);
    av_frame_free(&picture);
  }
}

// FFmpeg's H.264 decoder, fed one encoded frame at a time: what a viewer
// shows of the stream.
class Decoder {
 public:
  Decoder() {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_.reset(h264 ? avcodec_alloc_context3(h264) : nullptr);
    opened_ = context_ && avcodec_open2(context_.get(), h264, nullptr) == 0;
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&picture_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool opened() const { return opened_; }
  // Hands each picture the frame completes to `use`; false when the
  // decoder refused the frame.
  bool decode(const live::webrtc::EncodedFrame& out, const std::function<void(const AVFrame&)>& use) {
    packet_->data = const_cast<std::uint8_t*>(out.data.data());
    packet_->size = static_cast<int>(out.data.size());
    if (avcodec_send_packet(context_.get(), packet_) != 0) return false;
    while (avcodec_receive_frame(context_.get(), picture_) == 0) use(*picture_);
    return true;
  }

 private:
  CodecContextPtr context_;
  bool opened_ = false;
  AVFrame* picture_ = av_frame_alloc();
  AVPacket* packet_ = av_packet_alloc();
};

// One-pixel red lines on white, as in a warning under a dialog's text: 4:2:0
// shares one colour sample among four pixels and pales them; a 4:4:4
// stream (High 4:4:4 Predictive from I444 pictures) keeps them red.
TEST(Libx264, FullChromaKeepsOnePixelColourLines) {
  ASSERT_TRUE(live::webrtc::h264_full_chroma_available()) << "Debian's libx264 takes yuv444p";
  constexpr int W = 320, H = 180;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(W) * H * 4, 255);
  for (int y = 0; y < H; ++y) {
    for (int x = 1; x < W; x += 4) {
      std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * W + x) * 4;
      p[0] = 0;    // blue
      p[1] = 0;    // green
      p[2] = 230;  // red
    }
  }
  for (bool full : {true, false}) {
    HardwareH264Encoder encoder;
    encoder.full_chroma = full;
    encoder.target_bitrate = 4'000'000;
    Decoder decoder;
    ASSERT_TRUE(decoder.opened());
    int sps_profile = -1;
    double redness = -1;  // red minus green on the lines, 0..255
    for (int i = 0; i < 6; ++i) {
      auto frame = full ? live::webrtc::make_i444_frame(W, H) : live::webrtc::make_i420_frame(W, H);
      live::webrtc::BgraToI420().convert(bgra.data(), W * 4, W, H, *frame);
      frame->pts = i * 3000;
      auto out = encoder._encode_frame(*frame, i == 0);
      for (std::size_t n = 0; n < out.nal_units.size(); ++n) {
        if ((out.nal(n)[0] & 0x1F) == 7) sps_profile = out.nal(n)[1];
      }
      if (out.data.empty()) continue;
      ASSERT_TRUE(decoder.decode(out, [&](const AVFrame& picture) {
        EXPECT_EQ(picture.format, full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P);
        SwsContext* to_rgb = sws_getContext(W, H, static_cast<AVPixelFormat>(picture.format), W, H, AV_PIX_FMT_RGB24,
                                            SWS_POINT, nullptr, nullptr, nullptr);
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(W) * H * 3);
        std::uint8_t* dst[1] = {rgb.data()};
        int stride[1] = {W * 3};
        sws_scale(to_rgb, picture.data, picture.linesize, 0, H, dst, stride);
        sws_freeContext(to_rgb);
        double sum = 0;
        int n = 0;
        for (int y = 20; y < H - 20; ++y) {
          for (int x = 21; x < W - 20; x += 4, ++n) {
            const std::uint8_t* px = rgb.data() + static_cast<std::size_t>(y) * stride[0] + x * 3;
            sum += px[0] - px[1];
          }
        }
        redness = sum / n;
      }));
    }
    EXPECT_EQ(sps_profile, full ? 244 : 66) << (full ? "4:4:4" : "4:2:0");
    ASSERT_GE(redness, 0) << "nothing decoded";
    std::printf("%s: red minus green on the lines %.0f\n", full ? "4:4:4" : "4:2:0", redness);
    if (full) {
      EXPECT_GT(redness, 170) << "the red lines lost their colour in 4:4:4";
    } else {
      EXPECT_LT(redness, 150) << "4:2:0 was expected to pale one-pixel colour lines";
    }
  }
}

// A detailed still picture at a thin rate: the first frame comes coarse,
// each repeat of the same picture refines it (the track repeats it at every
// slot after a change), and once it is at the encoder's qpmin the repeats
// cost next to nothing again.
TEST(Libx264, RepeatsRefineAStillPictureThenGoQuiet) {
  constexpr int W = 640, H = 360;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(W) * H * 4, 255);
  std::uint32_t noise = 2463534242u;
  for (int y = 40; y < H - 40; ++y) {
    for (int x = 40; x < W - 40; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      // Glyph-like strokes: dark pixels in 12 x 16 cells, on white.
      if ((x % 14) < 11 && (y % 18) < 14 && (noise & 3) == 0) {
        std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * W + x) * 4;
        p[0] = p[1] = p[2] = 20;
      }
    }
  }
  auto source = live::webrtc::make_i420_frame(W, H);
  live::webrtc::BgraToI420().convert(bgra.data(), W * 4, W, H, *source);
  HardwareH264Encoder encoder;
  encoder.target_bitrate = 1'000'000;
  Decoder decoder;
  ASSERT_TRUE(decoder.opened());
  std::vector<double> psnr;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 40; ++i) {
    AVFramePtr frame(av_frame_clone(source.get()));
    frame->pts = i * 3000;
    auto out = encoder._encode_frame(*frame, i == 0);
    sizes.push_back(out.data.size());
    if (out.data.empty()) continue;
    ASSERT_TRUE(decoder.decode(out, [&](const AVFrame& picture) {
      double squared = 0;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const double d = picture.data[0][y * picture.linesize[0] + x] - source->data[0][y * source->linesize[0] + x];
          squared += d * d;
        }
      }
      psnr.push_back(10 * std::log10(255.0 * 255.0 / std::max(1e-9, squared / (W * H))));
    }));
  }
  ASSERT_EQ(psnr.size(), 40u);
  std::printf("PSNR first %.1f dB, after 10 repeats %.1f dB, last %.1f dB; last sizes %zu %zu B\n", psnr[0], psnr[10],
              psnr.back(), sizes[38], sizes[39]);
  EXPECT_GT(psnr[10], psnr[0] + 3) << "the repeats did not refine the picture";
  EXPECT_GE(psnr.back(), psnr[10]);
  EXPECT_LT(sizes[39], 500u) << "a picture already at its best still costs bits";
}

// Which blocks are refined: one that changed and then stayed, for the next
// REFINE_FRAMES frames and no more; one that changes every frame never; a
// new size starts afresh.
TEST(SettledBlocks, ABlockIsRefinedForAFewFramesAfterItCameToRest) {
  using live::webrtc::SettledBlocks;
  constexpr int W = 64, H = 32;  // 4 x 2 blocks
  auto frame = live::webrtc::make_i420_frame(W, H);
  auto paint = [&](int bx, int by, std::uint8_t value) {
    for (int y = by * 16; y < by * 16 + 16; ++y) std::memset(frame->data[0] + y * frame->linesize[0] + bx * 16, value, 16);
  };
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 4; ++bx) paint(bx, by, 10);
  SettledBlocks settled;
  EXPECT_TRUE(settled.take(*frame).empty()) << "the first frame has nothing to refine";
  paint(1, 0, 200);  // a dialog appears in block (1, 0)
  paint(2, 0, 200);  // and in (2, 0)
  paint(3, 1, 1);    // (3, 1) changes every frame from here on
  EXPECT_TRUE(settled.take(*frame).empty()) << "a block is not refined in the frame it changed in";
  for (int i = 0; i < SettledBlocks::REFINE_FRAMES; ++i) {
    paint(3, 1, static_cast<std::uint8_t>(2 + i));
    const auto regions = settled.take(*frame);
    ASSERT_EQ(regions.size(), 1u) << "frame " << i;
    EXPECT_EQ(regions[0].left, 16);
    EXPECT_EQ(regions[0].right, 48) << "neighbouring blocks make one run";
    EXPECT_EQ(regions[0].top, 0);
    EXPECT_EQ(regions[0].bottom, 16);
  }
  paint(3, 1, 99);
  EXPECT_TRUE(settled.take(*frame).empty()) << "refined long enough";
  auto other = live::webrtc::make_i420_frame(W + 16, H);
  EXPECT_TRUE(settled.take(*other).empty()) << "a new size starts afresh";
}

// A busy screen at a thin rate: noise moves in its top half every frame,
// and a detailed dialog appears in its bottom half and stays. Without help
// the dialog keeps the quality of the frame it came in (its blocks are
// skipped from then on); with the blocks that came to rest marked as
// regions of interest it sharpens within a few frames.
TEST(Libx264, SettledBlocksSharpenADialogBesideMotion) {
  constexpr int W = 640, H = 368, DIALOG_TOP = 208;
  std::uint32_t noise = 2463534242u;
  auto next = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return noise;
  };
  std::vector<std::uint8_t> dialog(static_cast<std::size_t>(W) * (H - DIALOG_TOP), 235);
  for (int y = 8; y < H - DIALOG_TOP - 8; ++y) {
    for (int x = 16; x < W - 16; ++x) {
      if ((x % 14) < 11 && (y % 18) < 14 && (next() & 3) == 0) dialog[static_cast<std::size_t>(y) * W + x] = 20;
    }
  }
  // Video-like motion: a detailed picture that pans 7 pixels a frame.
  std::vector<std::uint8_t> motion(static_cast<std::size_t>(W + 256) * DIALOG_TOP);
  for (int y = 0; y < DIALOG_TOP; ++y) {
    for (int x = 0; x < W + 256; ++x) {
      motion[static_cast<std::size_t>(y) * (W + 256) + x] =
          static_cast<std::uint8_t>(128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + (next() & 31));
    }
  }
  auto dialog_psnr = [&](const AVFrame& picture) {
    double squared = 0;
    for (int y = DIALOG_TOP; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const double d = picture.data[0][y * picture.linesize[0] + x] - dialog[static_cast<std::size_t>(y - DIALOG_TOP) * W + x];
        squared += d * d;
      }
    }
    return 10 * std::log10(255.0 * 255.0 / std::max(1e-9, squared / (W * (H - DIALOG_TOP))));
  };
  auto run = [&](bool mark) {
    noise = 2463534242u;
    HardwareH264Encoder encoder;
    encoder.target_bitrate = 600'000;
    live::webrtc::SettledBlocks settled;
    Decoder decoder;
    EXPECT_TRUE(decoder.opened());
    double last = 0;
    for (int i = 0; i < 24; ++i) {
      auto frame = live::webrtc::make_i420_frame(W, H);
      for (int y = 0; y < H; ++y) {
        std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < W; ++x) {
          row[x] = y < DIALOG_TOP ? motion[static_cast<std::size_t>(y) * (W + 256) + x + (i * 7) % 256]
                                 : (i >= 12 ? dialog[static_cast<std::size_t>(y - DIALOG_TOP) * W + x] : 128);
        }
      }
      for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < H / 2; ++y) std::memset(frame->data[plane] + y * frame->linesize[plane], 128, W / 2);
      }
      const auto regions = settled.take(*frame);
      if (mark) live::webrtc::SettledBlocks::mark(*frame, regions);
      frame->pts = i * 3000;
      auto out = encoder._encode_frame(*frame, i == 0);
      if (out.data.empty()) continue;
      EXPECT_TRUE(decoder.decode(out, [&](const AVFrame& picture) {
        if (i >= 12) last = dialog_psnr(picture);
      }));
    }
    return last;
  };
  const double plain = run(false), marked = run(true);
  std::printf("dialog PSNR beside motion after 12 frames: %.1f dB plain, %.1f dB with settled blocks marked\n", plain,
              marked);
  EXPECT_GT(marked, plain + 2.5) << "marking the settled blocks did not sharpen them";
}

// Every encoder of the table that exists on this machine encodes a frame;
// absent hardware is skipped, a missing libx264 fails.
class EncoderTable : public testing::TestWithParam<const H264Codec*> {};

class SingleEncoder : public HardwareH264Encoder {
 public:
  explicit SingleEncoder(const H264Codec* only) : only_(only) {}

 protected:
  CodecContextPtr open_codec(const H264Codec& entry, int width, int height) override {
    if (&entry != only_) throw std::runtime_error("not under test");
    return HardwareH264Encoder::open_codec(entry, width, height);
  }

 private:
  const H264Codec* only_;
};

TEST_P(EncoderTable, EncodesWhereAvailable) {
  const H264Codec* entry = GetParam();
  const bool software = std::string(entry->name) == "libx264";
  SingleEncoder encoder(entry);
  auto frame = test_frame(640, 360);
  try {
    auto out = encoder._encode_frame(*frame, true);
    for (int i = 0; i < 3 && out.nal_units.empty(); ++i) out = encoder._encode_frame(*frame, false);
    EXPECT_FALSE(out.nal_units.empty());
  } catch (const live::webrtc::EncoderUnavailable& e) {
    if (software) FAIL() << "libx264 must always be available: " << e.what();
    GTEST_SKIP() << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(All, EncoderTable, testing::ValuesIn(live::webrtc::encoder_order()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace

// ---------------------------------------------------------------------------
// Rates, key frames and parameter sets.

#include "webrtc/vp8_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using live::webrtc::EncodedFrame;
using live::webrtc::H264EncoderBase;

// A picture with detail that changes every frame, so that the encoder has
// something to spend a higher rate on: a moving gradient with noise.
AVFramePtr busy_frame(int width, int height, int index) {
  auto frame = live::webrtc::make_rgb24_frame(width, height);
  std::uint32_t noise = 2463534242u + static_cast<std::uint32_t>(index) * 2654435761u;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      std::uint8_t* p = frame->data[0] + y * frame->linesize[0] + x * 3;
      p[0] = static_cast<std::uint8_t>((x * 3 + y * 2 + index * 5) ^ (noise & 0x3F));
      p[1] = static_cast<std::uint8_t>((y * 3 + index * 7) ^ ((noise >> 8) & 0x3F));
      p[2] = static_cast<std::uint8_t>((x + index * 3) ^ ((noise >> 16) & 0x3F));
    }
  }
  frame->pts = index * 3000;
  return frame;
}

bool h264_key(const EncodedFrame& out) {
  for (std::size_t n = 0; n < out.nal_units.size(); ++n) {
    if ((out.nal(n)[0] & 0x1F) == 5) return true;
  }
  return false;
}

// VP8: the frame tag's first bit is 0 on a key frame.
bool vp8_key(const EncodedFrame& out) { return !out.data.empty() && (out.data[0] & 0x01) == 0; }

struct RateRun {
  int keyframes = 0;
  std::size_t top_bytes = 0;  // the last 30 frames
};

// 150 frames of busy pictures from 300 kbit/s. With `climb`, the bit-rate
// rule's climb from frame 60 on, 5 % a step every 5 frames, then 4 Mbit/s
// (what a clean viewer link gives); without, the target stays.
template <typename Encoder, typename IsKey>
RateRun run_rate(Encoder& encoder, IsKey is_key, bool climb) {
  RateRun run;
  encoder.target_bitrate = 1'000'000;
  for (int i = 0; i < 150; ++i) {
    if (climb && i >= 60 && i < 100 && i % 5 == 0) encoder.target_bitrate = encoder.target_bitrate * 105 / 100;
    if (climb && i == 100) encoder.target_bitrate = 4'000'000;
    auto frame = busy_frame(640, 360, i);
    auto out = encoder._encode_frame(*frame, i == 0);
    if (is_key(out)) ++run.keyframes;
    if (i >= 120) run.top_bytes += out.data.size();
  }
  return run;
}

TEST(EncoderRate, Libx264TakesANewTargetWhileRunning) {
  ScriptedEncoder steady, climbing;
  steady.opens = climbing.opens = {"libx264"};
  const RateRun held = run_rate(steady, h264_key, false);
  const RateRun run = run_rate(climbing, h264_key, true);
  EXPECT_EQ(climbing.tried.size(), 5u) << "opened once, never again";
  EXPECT_TRUE(climbing.rate_in_place());
  EXPECT_EQ(climbing.codec->bit_rate, 4'000'000);
  EXPECT_EQ(run.keyframes, 1) << "only the first frame";
  // The rate really followed: the same pictures take several times the
  // bytes of an encoder left at 300 kbit/s (13 times the rate; the margin
  // leaves room for the encoder's own judgement).
  EXPECT_GT(run.top_bytes, 3 * held.top_bytes) << held.top_bytes << " -> " << run.top_bytes;
  std::printf("libx264, last 30 frames: %zu bytes at 300 kbit/s, %zu after the climb to 4 Mbit/s; %d key frame(s)\n",
              held.top_bytes, run.top_bytes, run.keyframes);
}

TEST(EncoderRate, Vp8TakesANewTargetWhileRunning) {
  live::webrtc::Vp8Encoder steady, climbing;
  const RateRun held = run_rate(steady, vp8_key, false);
  const RateRun run = run_rate(climbing, vp8_key, true);
  EXPECT_EQ(climbing.encoders_started(), 1);
  EXPECT_EQ(climbing.running_bitrate(), 4'000'000);
  EXPECT_EQ(run.keyframes, 1);
  // libvpx in real-time mode trades quality for speed as the machine's load
  // goes, so sizes vary from run to run; a rate that was not taken would
  // leave the two alike.
  EXPECT_GT(run.top_bytes, 3 * held.top_bytes) << held.top_bytes << " -> " << run.top_bytes;
  std::printf("VP8, last 30 frames: %zu bytes at 300 kbit/s, %zu after the climb to 4 Mbit/s; %d key frame(s)\n",
              held.top_bytes, run.top_bytes, run.keyframes);
}

// Key frames when asked and at a new size; none of the encoder's own
// (periodic or at a scene cut) in 300 frames with two hard cuts.
TEST(EncoderRate, KeyFramesOnlyWhenAskedOrAtANewSize) {
  ScriptedEncoder h264;
  h264.opens = {"libx264"};
  live::webrtc::Vp8Encoder vp8;
  std::vector<int> h264_keys, vp8_keys;
  for (int i = 0; i < 300; ++i) {
    // Cuts at 100 and 200: a different picture altogether.
    auto frame = (i / 100) % 2 ? test_frame(640, 360, i) : busy_frame(640, 360, i);
    // A new size at 270 (x264 on its own would put an IDR at 250).
    if (i >= 270) frame = busy_frame(480, 270, i);
    const bool ask = i == 0 || i == 150;
    if (h264_key(h264._encode_frame(*frame, ask))) h264_keys.push_back(i);
    if (vp8_key(vp8._encode_frame(*frame, ask))) vp8_keys.push_back(i);
  }
  EXPECT_THAT(h264_keys, testing::ElementsAre(0, 150, 270));
  EXPECT_THAT(vp8_keys, testing::ElementsAre(0, 150, 270));
}

// A fixed-rate encoder (every hardware one here) keeps the rebuild rule.
TEST(EncoderRate, FixedRateEncodersAreRebuiltOnlyPastTenPercent) {
  ScriptedEncoder encoder;
  encoder.opens = {"h264_nvenc"};  // played by libx264, under the table's nvenc entry
  auto frame = test_frame(320, 240);
  encoder._encode_frame(*frame, true);
  EXPECT_FALSE(encoder.rate_in_place());
  encoder.tried.clear();
  encoder.target_bitrate = 1'050'000;
  encoder._encode_frame(*frame, false);
  EXPECT_TRUE(encoder.tried.empty());
  encoder.target_bitrate = 1'150'000;
  encoder._encode_frame(*frame, false);
  EXPECT_THAT(encoder.tried, testing::ElementsAre("h264_mf", "h264_nvenc"));
  EXPECT_EQ(encoder.codec->bit_rate, 1'150'000);
}

std::vector<std::uint8_t> annexb(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<int> types_of(const EncodedFrame& frame) {
  std::vector<int> types;
  for (std::size_t n = 0; n < frame.nal_units.size(); ++n) types.push_back(frame.nal(n)[0] & 0x1F);
  return types;
}

EncodedFrame frame_of(const std::vector<std::vector<std::uint8_t>>& units) {
  EncodedFrame frame;
  frame.data = annexb(units);
  frame.nal_units = H264EncoderBase::split_annexb(frame.data);
  return frame;
}

TEST(ParameterSets, OncePerPictureBeforeTheFirstSlice) {
  const std::vector<std::uint8_t> sps{0x67, 1, 2}, pps{0x68, 3}, sei{0x06, 5}, idr{0x65, 7}, p{0x41, 8};
  std::vector<std::uint8_t> last_sps, last_pps;
  // SPS/PPS repeated before every slice of one key picture: once, first.
  auto out = H264EncoderBase::one_parameter_set_per_picture(frame_of({sps, pps, sei, sps, pps, idr, sps, pps, idr}),
                                                           last_sps, last_pps);
  EXPECT_THAT(types_of(out), testing::ElementsAre(7, 8, 6, 5, 5));
  EXPECT_EQ(last_sps, sps);
  // A key picture without them gets the last ones seen, at its head.
  out = H264EncoderBase::one_parameter_set_per_picture(frame_of({sei, idr, idr}), last_sps, last_pps);
  EXPECT_THAT(types_of(out), testing::ElementsAre(7, 8, 6, 5, 5));
  EXPECT_EQ(std::vector<std::uint8_t>(out.nal(0).begin(), out.nal(0).end()), sps);
  // After an access unit delimiter; a PPS it has is kept where it is.
  const std::vector<std::uint8_t> aud{0x09, 0xF0};
  out = H264EncoderBase::one_parameter_set_per_picture(frame_of({aud, pps, idr}), last_sps, last_pps);
  EXPECT_THAT(types_of(out), testing::ElementsAre(9, 7, 8, 5));
  // Other pictures are left alone, stray parameter sets after a slice dropped.
  out = H264EncoderBase::one_parameter_set_per_picture(frame_of({p, sps, p}), last_sps, last_pps);
  EXPECT_THAT(types_of(out), testing::ElementsAre(1, 1));
  out = H264EncoderBase::one_parameter_set_per_picture(frame_of({p}), last_sps, last_pps);
  EXPECT_THAT(types_of(out), testing::ElementsAre(1));
}

// Real libx264 output, several slices a picture, read back with FFmpeg's own
// H.264 parser: one picture per frame encoded, and every key picture's NAL
// units in the order 7, 8, (6), 5, 5...
class SlicedLibx264 : public HardwareH264Encoder {
 protected:
  CodecContextPtr open_codec(const H264Codec&, int width, int height) override {
    static constexpr H264Codec SLICED = {
        "libx264",
        {{"level", "31"}, {"tune", "zerolatency"}, {"preset", "ultrafast"}, {"x264-params", "keyint=infinite:scenecut=0:slices=4"}},
        4,
        true};
    return HardwareH264Encoder::open_codec(SLICED, width, height);
  }
};

TEST(ParameterSets, FfmpegParserFindsOnePicturePerFrame) {
  SlicedLibx264 encoder;
  std::vector<std::uint8_t> stream;
  std::vector<std::vector<int>> key_orders;
  constexpr int FRAMES = 40;
  for (int i = 0; i < FRAMES; ++i) {
    auto frame = busy_frame(640, 360, i);
    auto out = encoder._encode_frame(*frame, i == 0 || i == 20);
    if (h264_key(out)) key_orders.push_back(types_of(out));
    stream.insert(stream.end(), out.data.begin(), out.data.end());
  }
  ASSERT_EQ(key_orders.size(), 2u);
  for (const auto& order : key_orders) {
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], 7);
    EXPECT_EQ(order[1], 8);
    std::size_t at = order[2] == 6 ? 3 : 2;
    EXPECT_GE(order.size() - at, 2u) << "several slices a picture";
    for (; at < order.size(); ++at) EXPECT_EQ(order[at], 5);
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  ASSERT_NE(parser, nullptr);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  int pictures = 0;
  const std::uint8_t* data = stream.data();
  int left = static_cast<int>(stream.size());
  auto take = [&](const std::uint8_t* in, int size) {
    std::uint8_t* picture = nullptr;
    int picture_size = 0;
    const int used = av_parser_parse2(parser, context.get(), &picture, &picture_size, in, size, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (picture_size > 0) ++pictures;
    return used;
  };
  while (left > 0) {
    const int used = take(data, left);
    data += used;
    left -= used;
  }
  take(nullptr, 0);  // the last picture
  av_parser_close(parser);
  EXPECT_EQ(pictures, FRAMES);
}

}  // namespace
