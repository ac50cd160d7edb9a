#pragma once
// rgb24 frames to the yuv420p pictures encoders take, with the conversion
// context and the picture cached across frames of the same size.
// Thread: one encoder's thread.
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace live::webrtc {

class YuvConverter {
 public:
  YuvConverter() = default;
  ~YuvConverter();
  YuvConverter(const YuvConverter&) = delete;
  YuvConverter& operator=(const YuvConverter&) = delete;

  // The top-left width x height of `rgb` as a yuv420p picture; valid until
  // the next call. A smaller size than the frame's crops without a copy.
  AVFrame& convert(const AVFrame& rgb, int width, int height);

 private:
  SwsContext* scaler_ = nullptr;
  AVFrame* yuv_ = nullptr;
};

}  // namespace live::webrtc
