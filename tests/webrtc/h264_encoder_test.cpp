#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "webrtc/h264_encoder.h"
#include "webrtc/video_frame.h"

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
  ScriptedEncoder encoder;
  encoder.opens = {"libx264"};
  auto frame = test_frame(320, 240);
  encoder._encode_frame(*frame, true);
  encoder.tried.clear();
  encoder.target_bitrate = 1'100'000;  // exactly 10 %: kept
  encoder._encode_frame(*frame, false);
  EXPECT_TRUE(encoder.tried.empty());
  encoder.target_bitrate = 1'200'000;
  encoder._encode_frame(*frame, false);
  EXPECT_EQ(encoder.tried.size(), 5u);
  EXPECT_EQ(encoder.codec->bit_rate, 1'200'000);
  encoder.tried.clear();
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

// Real libx264 output, decoded back with FFmpeg's decoder.
TEST(Libx264, OutputDecodesToTheSourcePicture) {
  for (auto [w, h] : {std::pair{640, 360}, std::pair{1280, 719}}) {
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
      auto frame = test_frame(w, h, i * 3000);
      auto out = encoder._encode_frame(*frame, i == 0 || i == 6);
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
    EXPECT_GE(decoded, 8) << w << "x" << h;
    EXPECT_GE(keyframes_seen, 2) << "a forced keyframe must give an IDR";
    EXPECT_EQ(encoder.codec_name, "libx264");
    av_packet_free(&packet);
    av_frame_free(&picture);
  }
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
