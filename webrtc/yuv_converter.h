#pragma once
// Pictures in the form encoders take: yuv420p (I420), or yuv444p (I444) for
// a 4:4:4 stream, 8 bits, BT.601 limited range, the colour matrix decoders
// assume when a stream names none.
//
//   BgraToI420    screen pixels (BGRA, as X11 hands them over in shared
//                 memory) to an I420 (or I444) frame of the size it is sent
//                 at, scaled on the way, with libyuv's SIMD rows: no RGB step
//                 between.
//   YuvConverter  the encoder's side: any frame as a yuv420p (or yuv444p)
//                 picture of even size; a frame already in that form passes
//                 without a copy.
//
// Thread: each object is used by one thread at a time (a track's session
// loop, an encoder's thread).
#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace live::webrtc {

class BgraToI420 {
 public:
  // Writes the `width` x `height` BGRA picture at `bgra` (`stride` bytes a
  // row) into `out`, a yuv420p or yuv444p frame of any size (odd sizes
  // included: 4:2:0 chroma planes then round up), scaling with a bilinear
  // filter when the sizes differ.
  void convert(const std::uint8_t* bgra, int stride, int width, int height, AVFrame& out);

 private:
  // The scaled BGRA picture when scaling: scaling first leaves the colour
  // conversion fewer pixels, and scaling four interleaved channels in one
  // pass is cheaper than three planes of different sizes.
  std::vector<std::uint8_t> scaled_;
};

class YuvConverter {
 public:
  YuvConverter() = default;
  ~YuvConverter();
  YuvConverter(const YuvConverter&) = delete;
  YuvConverter& operator=(const YuvConverter&) = delete;

  // The top-left width x height of `picture` as yuv420p, valid until the next
  // call or release(). A yuv420p picture is handed on by reference (a
  // smaller size crops it through the size fields, no copy); other formats
  // (rgb24 from tests and tools) are converted with swscale.
  // `format`: the AVPixelFormat wanted (yuv420p unless given).
  AVFrame& convert(const AVFrame& picture, int width, int height, int format = 0);
  // Drops the reference a passed-on picture holds, so that its producer may
  // write its next picture into the same buffer.
  void release();

 private:
  SwsContext* scaler_ = nullptr;
  AVFrame* converted_ = nullptr;  // owned buffer for converted pictures
  AVFrame* view_ = nullptr;       // a reference to a passed-on picture
};

}  // namespace live::webrtc
