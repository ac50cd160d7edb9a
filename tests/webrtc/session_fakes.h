#pragma once
// What the WebRTC tests hand a session or a track in place of a browser and
// a desktop: the offer Chromium made on this machine (recorded), a screen of
// one colour, and a real capture that counts its grabs.
//
// Threads: a screen is grabbed on whatever thread the track runs on; the
// counters may be read from any thread, the grab times only once grabbing
// has stopped (or on the grabbing thread).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/config_tree.h"
#include "platform/screen_capture.h"

namespace test_support {

// The SDP of the offer recorded from Chromium (tests/webrtc/fixtures).
inline std::string chromium_offer_sdp() {
  std::ifstream in(std::string(LIVE_WEBRTC_FIXTURES) + "/chromium_offer.sdp");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same as the offer record a viewer page posts.
inline live::Json chromium_offer() { return live::Json{{"type", "offer"}, {"sdp", chromium_offer_sdp()}}; }

// A screen that never changes: every grab is the same picture of one colour
// (0xRRGGBB). Like a backend without damage reports, it always counts as
// changed. It counts its grabs and closes and notes when each grab was made.
class StillScreen : public live::platform::ScreenCapture {
 public:
  explicit StillScreen(std::vector<live::platform::MonitorRect> monitors = {{0, 0, 640, 360}},
                       std::uint32_t rgb = 0x808080)
      : monitors_(std::move(monitors)), rgb_(rgb) {}
  std::vector<live::platform::MonitorRect> monitors() override { return monitors_; }
  void grab(const live::platform::MonitorRect& area,
            const std::function<void(const live::platform::BgraView&)>& use) override {
    ++grabs;
    grabbed_at.push_back(std::chrono::steady_clock::now());
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = rgb_ & 0xFF;
      pixels[i + 1] = (rgb_ >> 8) & 0xFF;
      pixels[i + 2] = (rgb_ >> 16) & 0xFF;
      pixels[i + 3] = 0xFF;
    }
    use({pixels.data(), area.width, area.height, area.width * 4});
  }
  void close() override { ++closes; }

  std::atomic<int> grabs{0};
  std::atomic<int> closes{0};
  std::vector<std::chrono::steady_clock::time_point> grabbed_at;

 private:
  std::vector<live::platform::MonitorRect> monitors_;
  std::uint32_t rgb_;
};

// A real capture (by default this system's, of $DISPLAY) that counts its grabs.
class CountingCapture : public live::platform::ScreenCapture {
 public:
  explicit CountingCapture(std::shared_ptr<live::platform::ScreenCapture> real = live::platform::open_screen_capture())
      : real_(std::move(real)) {}
  std::vector<live::platform::MonitorRect> monitors() override { return real_->monitors(); }
  void grab(const live::platform::MonitorRect& area,
            const std::function<void(const live::platform::BgraView&)>& use) override {
    real_->grab(area, use);
    ++grabs_;
  }
  bool changed_since_grab(const live::platform::MonitorRect& area) override { return real_->changed_since_grab(area); }
  void close() override { real_->close(); }
  int grabs() const { return grabs_; }

 private:
  std::shared_ptr<live::platform::ScreenCapture> real_;
  std::atomic<int> grabs_{0};
};

}  // namespace test_support
