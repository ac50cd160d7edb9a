// The screen pipeline of a session, stage by stage and whole: grab the
// screen, convert and scale it, encode it with libx264.
//
//   pipeline_bench                      Google Benchmark: per-stage costs
//   pipeline_bench --pipeline N         N frames paced at 30 fps, as a session
//                                       sends them; prints one JSON line
//
// Needs a DISPLAY with moving content; run_pipeline_bench.sh sets one up and
// compares with ffmpeg and GStreamer on the same screen.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "webrtc/h264_encoder.h"
#include "webrtc/screen_video_track.h"

namespace {

using Clock = std::chrono::steady_clock;

live::webrtc::ScreenVideoTrack& track() {
  static live::webrtc::ScreenVideoTrack t(1280, 30);
  return t;
}

void BM_Grab(benchmark::State& state) {
  auto& t = track();
  for (auto _ : state) {
    t._sct->grab(t._monitor, [](const live::platform::BgraView& view) { benchmark::DoNotOptimize(view.data[0]); });
  }
}
BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrabConvertScale(benchmark::State& state) {
  auto& t = track();
  for (auto _ : state) benchmark::DoNotOptimize(t.capture_frame());
}
BENCHMARK(BM_GrabConvertScale)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode(benchmark::State& state) {
  auto frame = track().capture_frame();
  live::webrtc::HardwareH264Encoder encoder;
  encoder.target_bitrate = 2'000'000;
  std::int64_t pts = 0;
  for (auto _ : state) {
    frame->pts = pts += 3000;
    benchmark::DoNotOptimize(encoder._encode_frame(*frame, false));
  }
  state.SetLabel(encoder.codec_name);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int run_pipeline(int frames) {
  auto& t = track();
  live::webrtc::HardwareH264Encoder encoder;
  encoder.target_bitrate = 2'000'000;
  std::vector<double> latency_ms;
  std::vector<double> grab_ms, encode_ms;
  const auto interval = std::chrono::microseconds(1'000'000 / 30);
  const double cpu_start = cpu_seconds();
  const auto wall_start = Clock::now();
  auto next = wall_start;
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += interval;
    const auto start = Clock::now();
    auto frame = t.capture_frame();
    const auto captured = Clock::now();
    frame->pts = i * 3000;
    auto out = encoder._encode_frame(*frame, i == 0);
    benchmark::DoNotOptimize(out);
    const auto done = Clock::now();
    grab_ms.push_back(std::chrono::duration<double, std::milli>(captured - start).count());
    encode_ms.push_back(std::chrono::duration<double, std::milli>(done - captured).count());
    latency_ms.push_back(std::chrono::duration<double, std::milli>(done - start).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
  };
  std::printf(
      "{\"frames\": %d, \"encoder\": \"%s\", \"cpu_ms_per_frame\": %.2f, \"fps\": %.1f, \"latency_p50_ms\": %.2f, "
      "\"latency_p99_ms\": %.2f, \"grab_convert_scale_p50_ms\": %.2f, \"encode_p50_ms\": %.2f}\n",
      frames, encoder.codec_name.c_str(), cpu * 1000 / frames, frames / wall, pct(latency_ms, 0.5),
      pct(latency_ms, 0.99), pct(grab_ms, 0.5), pct(encode_ms, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pipeline") == 0) return run_pipeline(std::max(1, std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
