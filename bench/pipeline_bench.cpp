// The screen pipeline of a session, stage by stage and whole: grab the
// screen, convert and scale it to I420 (libyuv, from the shared-memory
// image), encode it with libx264.
//
//   pipeline_bench                      Google Benchmark: per-stage costs
//   pipeline_bench --pipeline N         N frames paced at 30 fps, as a session
//                                       sends them; prints one JSON line
//   pipeline_bench --still S            the CPU the process spends in S seconds
//                                       of a session's video loop (track recv,
//                                       then encode) on a screen that does not
//                                       change; prints one JSON line
//   pipeline_bench --still-session S    the same for a whole WebRTCSession
//                                       streaming to a viewer (webrtcbin in a
//                                       child process, over loopback): the
//                                       detector process's CPU; one JSON line
//
// --pipeline needs a DISPLAY with moving content, --still one that stays
// still; run_pipeline_bench.sh sets both up and compares with ffmpeg and
// GStreamer on the same screen.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "tests/webrtc/viewer_peer.h"
#include "webrtc/h264_encoder.h"
#include "webrtc/screen_video_track.h"
#include "webrtc/webrtc_remote.h"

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

void BM_ChangedSinceGrab(benchmark::State& state) {
  auto& t = track();
  for (auto _ : state) benchmark::DoNotOptimize(t._sct->changed_since_grab(t._monitor));
}
BENCHMARK(BM_ChangedSinceGrab)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    // What the track asks at every frame slot before it grabs.
    benchmark::DoNotOptimize(t._sct->changed_since_grab(t._monitor));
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

// The real capture, counting grabs.
class CountingCapture : public live::platform::ScreenCapture {
 public:
  CountingCapture() : real_(live::platform::open_screen_capture()) {}
  std::vector<live::platform::MonitorRect> monitors() override { return real_->monitors(); }
  void grab(const live::platform::MonitorRect& area,
            const std::function<void(const live::platform::BgraView&)>& use) override {
    real_->grab(area, use);
    ++grabs;
  }
  bool changed_since_grab(const live::platform::MonitorRect& area) override { return real_->changed_since_grab(area); }
  void close() override { real_->close(); }
  std::atomic<int> grabs{0};

 private:
  std::shared_ptr<live::platform::ScreenCapture> real_;
};

// A session's video loop on one thread, as the peer connection runs it
// (recv, then encode, key frame first), at the "balance" quality (1280 px,
// 20 fps). The first second (opening the encoder, the key frame) is left out.
int run_still(double seconds) {
  auto capture = std::make_shared<CountingCapture>();
  auto still_track = std::make_shared<live::webrtc::ScreenVideoTrack>(1280, 20, capture);
  live::webrtc::HardwareH264Encoder encoder;
  encoder.target_bitrate = 2'000'000;
  asio::io_context loop;
  std::atomic<int> frames{0};
  std::size_t bytes = 0;
  int width = 0, height = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          for (bool first = true;; first = false) {
            auto frame = co_await still_track->recv();
            width = frame->width;
            height = frame->height;
            bytes += encoder._encode_frame(*frame, first).data.size();
            ++frames;
          }
        } catch (const live::webrtc::TrackEnded&) {
        }
      },
      asio::detached);
  double cpu_start = 0;
  int frames_start = 0, grabs_start = 0;
  std::size_t bytes_start = 0;
  asio::steady_timer warm_up(loop, std::chrono::seconds(1));
  warm_up.async_wait([&](const asio::error_code&) {
    cpu_start = cpu_seconds();
    frames_start = frames;
    grabs_start = capture->grabs;
    bytes_start = bytes;
  });
  const auto measured = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  asio::steady_timer end(loop, std::chrono::seconds(1) + measured);
  double cpu = 0;
  int frames_sent = 0, grabs = 0;
  std::size_t bytes_sent = 0;
  end.async_wait([&](const asio::error_code&) {
    cpu = cpu_seconds() - cpu_start;
    frames_sent = frames - frames_start;
    grabs = capture->grabs - grabs_start;
    bytes_sent = bytes - bytes_start;
    still_track->close();
  });
  loop.run();
  std::printf(
      "{\"mode\": \"still\", \"seconds\": %.1f, \"cpu_percent\": %.2f, \"frames\": %d, \"grabs\": %d, "
      "\"bytes\": %zu, \"width\": %d, \"height\": %d, \"encoder\": \"%s\"}\n",
      seconds, cpu * 100 / seconds, frames_sent, grabs, bytes_sent, width, height, encoder.codec_name.c_str());
  return 0;
}

// Length-prefixed texts over a pipe between the detector and its viewer.
bool write_text(int fd, const std::string& text) {
  const std::uint32_t size = static_cast<std::uint32_t>(text.size());
  return ::write(fd, &size, sizeof size) == sizeof size &&
         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}
std::optional<std::string> read_text(int fd) {
  std::uint32_t size = 0;
  if (::read(fd, &size, sizeof size) != sizeof size) return std::nullopt;
  std::string text(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(fd, text.data() + got, size - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// The viewer, in a process of its own so that its decoding is not counted:
// offers H.264 like a browser, applies the answer, watches until the
// detector closes the pipe.
[[noreturn]] void viewer_process(int from_detector, int to_detector) {
  gst_init(nullptr, nullptr);
  const auto port = read_text(from_detector);
  if (!port) _exit(1);
  test_support::ViewerPeer viewer(std::stoi(*port),
                                  "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                                  "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                                  "level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true");
  if (!viewer.failure().empty() || !write_text(to_detector, viewer.offer_sdp())) _exit(1);
  const auto answer = read_text(from_detector);
  if (!answer || !viewer.apply_answer(*answer).empty()) _exit(1);
  write_text(to_detector, "applied");
  char byte;
  while (::read(from_detector, &byte, 1) > 0) {
  }
  std::fprintf(stderr, "viewer: %zu pictures, %d decoded\n", viewer.pictures().size(), viewer.decoded());
  viewer.vanish();
  _exit(0);
}

// A whole session at the "balance" quality streaming a still screen to a
// viewer; the detector process's CPU over `seconds` once connected (and
// after two more seconds for the first pictures and the encoder's start).
int run_still_session(double seconds) {
  int to_viewer[2], from_viewer[2];
  if (::pipe(to_viewer) != 0 || ::pipe(from_viewer) != 0) return 1;
  // Before any thread exists here: the child must not inherit locks.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(to_viewer[1]);
    ::close(from_viewer[0]);
    viewer_process(to_viewer[0], from_viewer[1]);
  }
  ::close(to_viewer[0]);
  ::close(from_viewer[1]);
  int status = 1;
  {
    test_support::LoopbackStun stun;
    live::webrtc::load_component();
    write_text(to_viewer[1], std::to_string(stun.port()));
    const auto offer = read_text(from_viewer[0]);
    if (!offer) {
      std::fprintf(stderr, "the viewer made no offer\n");
    } else {
      live::webrtc::WebRTCSession session(
          [&](const live::Json& answer) { return write_text(to_viewer[1], answer["sdp"].get<std::string>()); }, nullptr,
          1280, 20, live::Json::array({stun.url()}));
      session.start(live::Json{{"type", "offer"}, {"sdp", *offer}});
      const bool applied = read_text(from_viewer[0]).value_or("") == "applied";
      if (applied && test_support::wait_for([&] { return session.connected(); }, std::chrono::seconds(10))) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu_start = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = cpu_seconds() - cpu_start;
        const bool still_connected = session.connected();
        std::printf("{\"mode\": \"still-session\", \"seconds\": %.1f, \"cpu_percent\": %.2f, \"connected\": %s}\n",
                    seconds, cpu * 100 / seconds, still_connected ? "true" : "false");
        status = still_connected ? 0 : 1;
      } else {
        std::fprintf(stderr, "no connection: %s\n", session.diag().c_str());
      }
      session.close();
    }
  }
  ::close(to_viewer[1]);
  ::close(from_viewer[0]);
  ::waitpid(child, nullptr, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--still-session") == 0) {
    return run_still_session(std::max(1.0, std::atof(argv[2])));
  }
  if (argc == 3 && std::strcmp(argv[1], "--pipeline") == 0) return run_pipeline(std::max(1, std::atoi(argv[2])));
  if (argc == 3 && std::strcmp(argv[1], "--still") == 0) return run_still(std::max(1.0, std::atof(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
