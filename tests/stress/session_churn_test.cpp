// Session churn: a hundred viewers come, watch and are closed, and more
// viewers vanish without a word; afterwards the process must hold what it
// held before (descriptors, threads, memory).
//
// The viewer is a second webrtcbin in this process that offers the way a
// browser does: a receive-only video section carrying VP8 and H.264, a data
// channel, every candidate in the offer (no trickle). The session shares a
// real Xvfb screen through the real encoder. Nothing leaves loopback: both
// sides ask a STUN responder on 127.0.0.1, the viewer gathers on 127.0.0.1
// only and keeps only the answer's 127.0.0.1 candidates.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "webrtc/webrtc_remote.h"
#include "tests/stress/process_stats.h"
#include "tests/webrtc/loopback_stun.h"
#include "tests/webrtc/viewer_peer.h"
// X11 last: its macros (None, Status, Bool) must not meet the headers above.
#include "tests/webrtc/xvfb_screen.h"

using live::Json;
using live::webrtc::WebRTCSession;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::wait_until;

namespace {

// Under the thread sanitizer GStreamer, x264 and the viewer's decoder run
// several times slower (a visit takes seconds instead of a fraction of one).
// That run looks for races, which a score of visits shows as well as a
// hundred; the figures come from the plain build. Its waits are longer by
// the same token.
#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_THREAD_SANITIZER = true;
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
constexpr int SLOWDOWN = UNDER_THREAD_SANITIZER ? 3 : 1;


// GLib 2.74's slice allocator keeps every freed slice in per-size caches that
// grow to the most objects ever alive at once (twenty sessions at a time
// here) and hands nothing back; GLib 2.76 dropped it for plain malloc. It
// reads G_SLICE before main, so ctest sets G_SLICE=always-malloc for this
// program: the heap in use then measures what is still held, not that peak.
// Started by hand without it, the heap check allows for the caches.
bool plain_slices() {
  const char* config = std::getenv("G_SLICE");
  return config && std::string(config).find("always-malloc") != std::string::npos;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// What the process holds, from /proc.

int entries(const char* directory) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(directory, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Thread names, to tell which threads are left over when the count is off.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  return names;
}

std::string names_diff(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::ostringstream out;
  for (const auto& [name, count] : after) {
    auto it = before.find(name);
    const int was = it == before.end() ? 0 : it->second;
    if (count != was) out << " " << name << ":" << was << "->" << count;
  }
  for (const auto& [name, count] : before) {
    if (!after.count(name)) out << " " << name << ":" << count << "->0";
  }
  return out.str();
}

struct Figures {
  int fds = 0;
  int threads = 0;
  long rss_kib = 0;        // after giving free heap pages back (see figures())
  long heap_kib = 0;       // bytes malloc has handed out and not got back
  long untrimmed_kib = 0;  // resident size as it was found
  std::map<std::string, int> names;
};

// glibc keeps what a thread freed in that thread's arena (there are up to
// 8 per core, and every session brings new threads), so the resident size
// after a hundred sessions mostly measures that retained free memory.
// malloc_trim hands free pages back first; the heap in use is the plain
// leak figure.
Figures figures() {
  Figures f;
  f.untrimmed_kib = stress_support::rss_kib();
  ::malloc_trim(0);
  const struct mallinfo2 heap = ::mallinfo2();
  f.heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  f.rss_kib = stress_support::rss_kib();
  f.fds = entries("/proc/self/fd");
  f.threads = entries("/proc/self/task");
  f.names = thread_names();
  return f;
}

// Stopped sessions and viewers take a moment to let their last threads go
// (a state change to NULL returns before every helper thread has exited).
// GStreamer runs its streaming tasks on GLib's shared thread pool, which
// parks up to two finished threads for 15 s in case new work comes; those
// are told to go before counting, so that both counts hold only what is
// really in use. The baseline is taken once the counts have stood still for
// a while; the figures afterwards once they are back at the baseline. Both
// boundedly.
int threads_in_use() {
  g_thread_pool_stop_unused_threads();
  return entries("/proc/self/task");
}

Figures settle_baseline() {
  const auto started = Clock::now();
  int fds = entries("/proc/self/fd"), threads = threads_in_use();
  auto still_since = Clock::now();
  while (Clock::now() - still_since < 1500ms && Clock::now() - started < 10s) {
    std::this_thread::sleep_for(100ms);
    const int f = entries("/proc/self/fd"), t = threads_in_use();
    if (f != fds || t != threads) still_since = Clock::now();
    fds = f;
    threads = t;
  }
  std::printf("baseline settled in %.1f s\n", ms_since(started) / 1000);
  return figures();
}

Figures settle_back_to(const Figures& baseline) {
  const auto started = Clock::now();
  wait_until([&] { return entries("/proc/self/fd") <= baseline.fds && threads_in_use() <= baseline.threads; }, 20s,
             100ms);
  std::printf("settled in %.1f s\n", ms_since(started) / 1000);
  return figures();
}

// ---------------------------------------------------------------------------
// A STUN responder on 127.0.0.1: gathering then completes at once on
// loopback instead of waiting out retransmissions to a silent server.
using test_support::LoopbackStun;

// ---------------------------------------------------------------------------
// The viewer: what a browser's RTCPeerConnection does on the receiving side,
// done by webrtcbin (tests/webrtc/viewer_peer.h), offering a browser's usual
// two codecs.
using test_support::ViewerPeer;

// ---------------------------------------------------------------------------
// Aborts the program when a test hangs (a join or a state change that never
// returns), naming the step each worker was at.

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit](std::stop_token stop) {
          std::mutex m;
          std::unique_lock lock(m);
          std::condition_variable_any cv;
          cv.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          std::fprintf(stderr, "session churn: hung after %lld s; steps:%s\n", static_cast<long long>(limit.count()),
                       steps().c_str());
          std::abort();
        }) {}
  void step(int worker, std::string what) {
    std::lock_guard lock(mutex_);
    steps_[worker] = std::move(what);
  }
  std::string steps() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [worker, what] : steps_) out += " [" + std::to_string(worker) + "] " + what;
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::string> steps_;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------
// One viewer's visit.

constexpr int SCREEN_WIDTH = 640;
constexpr int SCREEN_HEIGHT = 360;
const std::string CLOSED_DIAG = "WebRTC 已断开: closed";

struct Timings {
  double offer_ms = 0;      // viewer built and gathered its offer
  double answer_ms = 0;     // start -> answer delivered
  double media_ms = 0;      // answer applied -> session connected and a picture decoded
  double input_ms = 0;      // input sent -> the session's input callback had it
  double end_ms = 0;        // close -> the session's run ended (diag closed, thread joined)
};

// A session with one viewer, connected: video decoded on the viewer's side
// and one input message delivered to the session's callback.
struct Visit {
  std::unique_ptr<ViewerPeer> viewer;
  std::unique_ptr<WebRTCSession> session;
  std::shared_ptr<std::atomic<int>> inputs = std::make_shared<std::atomic<int>>(0);
  Timings timings;
};

// "" when the visit reached its connected phase; otherwise what failed.
std::string connect_visit(Visit& visit, int index, int stun_port, Watchdog& watchdog, int worker,
                          bool mute_viewer_rtcp = false) {
  const Json ice = Json::array({"stun:127.0.0.1:" + std::to_string(stun_port)});
  auto started = Clock::now();
  watchdog.step(worker, "visit " + std::to_string(index) + ": viewer offer");
  visit.viewer = std::make_unique<ViewerPeer>(stun_port, ViewerPeer::BROWSER_CAPS, 3s * SLOWDOWN);
  ViewerPeer& viewer = *visit.viewer;
  if (!viewer.failure().empty()) return "viewer: " + viewer.failure();
  visit.timings.offer_ms = ms_since(started);
  if (viewer.offer_sdp().find("a=candidate:") == std::string::npos) return "the viewer's offer has no candidate";

  auto answer = std::make_shared<std::promise<Json>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<Json> answer_future = answer->get_future();
  auto inputs = visit.inputs;
  visit.session = std::make_unique<WebRTCSession>(
      [answer, answered](const Json& record) {
        if (answered->exchange(true)) return false;
        answer->set_value(record);
        return true;
      },
      [inputs, index](const Json& event) {
        if (event.is_object() && event.value("seq", -1) == index) ++*inputs;
      },
      SCREEN_WIDTH, 20, ice);
  WebRTCSession& session = *visit.session;
  watchdog.step(worker, "visit " + std::to_string(index) + ": answer");
  started = Clock::now();
  session.start(Json{{"type", "offer"}, {"sdp", viewer.offer_sdp()}});
  if (answer_future.wait_for(10s * SLOWDOWN) != std::future_status::ready) return "no answer; diag: " + session.diag();
  const Json record = answer_future.get();
  visit.timings.answer_ms = ms_since(started);
  if (!record.is_object() || record.size() != 2 || record.value("type", "") != "answer" || !record["sdp"].is_string()) {
    return "not an answer record: " + record.dump();
  }
  if (mute_viewer_rtcp && !viewer.mute_rtcp()) return "no ICE sender in the viewer to mute";
  if (std::string error = viewer.apply_answer(record["sdp"].get<std::string>()); !error.empty()) {
    return "the viewer refused the answer: " + error;
  }

  watchdog.step(worker, "visit " + std::to_string(index) + ": media");
  started = Clock::now();
  // The diag follows connected() by a moment: both are the session's word.
  if (!wait_until(
          [&] {
            return session.connected() && session.diag() == "WebRTC 已连接" && viewer.connected() && viewer.decoded() > 0;
          },
          10s * SLOWDOWN)) {
    return "no media: session connected " + std::to_string(session.connected()) + ", viewer connected " +
           std::to_string(viewer.connected()) + ", packets " + std::to_string(viewer.video_packets()) + ", pictures " +
           std::to_string(viewer.decoded()) + ", codec '" + viewer.codec() + "', diag: " + session.diag();
  }
  visit.timings.media_ms = ms_since(started);
  if (viewer.codec() != "H264") return "the session sent " + viewer.codec() + ", not H264";

  watchdog.step(worker, "visit " + std::to_string(index) + ": input");
  if (!wait_until([&] { return viewer.channel_open(); }, 5s * SLOWDOWN)) return "the data channel did not open";
  started = Clock::now();
  viewer.send_text(Json{{"events", Json::array({Json{{"seq", index}}})}}.dump());
  if (!wait_until([&] { return visit.inputs->load() == 1; }, 5s * SLOWDOWN)) return "the input message did not arrive";
  visit.timings.input_ms = ms_since(started);
  return "";
}

// Closes the session and waits for its run to end. "" or what failed.
std::string close_visit(Visit& visit, int index, Watchdog& watchdog, int worker) {
  if (!visit.session) {
    visit.viewer.reset();
    return "";
  }
  watchdog.step(worker, "visit " + std::to_string(index) + ": close");
  const auto started = Clock::now();
  WebRTCSession& session = *visit.session;
  session.close();
  // The run sees the close at its next poll and ends; the diag is the run's
  // last word. The destructor then only collects the thread.
  if (!wait_until([&] { return !session.connected() && session.diag() == CLOSED_DIAG; }, 5s * SLOWDOWN)) {
    return "the run did not end after close; diag: " + session.diag();
  }
  visit.session.reset();
  visit.timings.end_ms = ms_since(started);
  watchdog.step(worker, "visit " + std::to_string(index) + ": viewer gone");
  visit.viewer.reset();
  return "";
}

void print_timings(const char* what, std::vector<Timings> all) {
  auto row = [&](const char* name, double Timings::*field) {
    std::vector<double> values;
    for (const auto& t : all) values.push_back(t.*field);
    std::sort(values.begin(), values.end());
    if (values.empty()) return;
    std::printf("  %-7s median %6.0f ms, max %6.0f ms\n", name, values[values.size() / 2], values.back());
  };
  std::printf("%s (%zu visits):\n", what, all.size());
  row("offer", &Timings::offer_ms);
  row("answer", &Timings::answer_ms);
  row("media", &Timings::media_ms);
  row("input", &Timings::input_ms);
  row("end", &Timings::end_ms);
}

void print_figures(const char* what, const Figures& f) {
  std::printf("%-9s fds %3d, threads %3d, RSS %6.1f MiB (%6.1f MiB before trimming), heap in use %5.1f MiB\n", what,
              f.fds, f.threads, f.rss_kib / 1024.0, f.untrimmed_kib / 1024.0, f.heap_kib / 1024.0);
}

void print_threads(const Figures& f) {
  std::string names;
  for (const auto& [name, count] : f.names) names += " " + name + (count > 1 ? " x" + std::to_string(count) : "");
  std::printf("          threads:%s\n", names.c_str());
}

// ---------------------------------------------------------------------------
// Sessions whose viewer vanished, watched until each ends on its own.

struct Vanished {
  int index = 0;
  bool muted = false;    // the viewer's RTCP never left
  int rtcp_dropped = 0;  // RTCP packets of a muted viewer held back before it vanished
  std::unique_ptr<WebRTCSession> session;
  Clock::time_point gone;
  std::vector<std::pair<double, std::string>> diags;  // each new diag text, ms after the viewer went
  double unconnected_ms = -1;                          // connected() turned false
  double ended_ms = -1;                                // the run's last word (diag closed)
};

class VanishWatch {
 public:
  VanishWatch()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            poll();
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  void add(std::unique_ptr<Vanished> entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  int ended() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->ended_ms >= 0; }));
  }
  std::vector<std::unique_ptr<Vanished>> finish() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    return std::move(entries_);
  }

 private:
  void poll() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e->ended_ms >= 0) continue;
      const double at = ms_since(e->gone);
      std::string diag = e->session->diag();
      if (e->unconnected_ms < 0 && !e->session->connected()) e->unconnected_ms = at;
      if (e->diags.empty() || e->diags.back().second != diag) e->diags.emplace_back(at, diag);
      if (!e->session->running()) e->ended_ms = at;
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Vanished>> entries_;
  std::jthread thread_;
};

std::string describe(const Vanished& v) {
  std::ostringstream out;
  out << "visit " << v.index << (v.muted ? " (muted, " + std::to_string(v.rtcp_dropped) + " RTCP held back)" : "") << ":";
  for (const auto& [at, text] : v.diags) out << " [" << static_cast<long>(at) << " ms] " << text;
  return out.str();
}

// ---------------------------------------------------------------------------

class SessionChurn : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    live::webrtc::load_component();
    screen_ = new test_support::XvfbScreen(SCREEN_WIDTH, SCREEN_HEIGHT);
    screen_->paint(0x2060A0, 0xE0A020);
    stun_ = new LoopbackStun();
  }
  static void TearDownTestSuite() {
    delete stun_;
    stun_ = nullptr;
    delete screen_;
    screen_ = nullptr;
  }

  // One full visit first: GStreamer's registry and plugins, the DTLS
  // certificate, the encoder library and the X extensions are set up once
  // per process. Then the figures everything afterwards is measured against.
  Figures warm_baseline(Watchdog& watchdog) {
    Visit visit;
    EXPECT_EQ(connect_visit(visit, -1, stun_->port(), watchdog, 0), "");
    EXPECT_EQ(close_visit(visit, -1, watchdog, 0), "");
    EXPECT_GT(stun_->requests(), 0) << "gathering never asked the loopback STUN responder";
    Figures baseline = settle_baseline();
    EXPECT_TRUE(stress_support::reset_peak_rss());
    print_figures("baseline", baseline);
    print_threads(baseline);
    return baseline;
  }

  void expect_back_to(const Figures& baseline) {
    const long peak = stress_support::peak_rss_kib();
    const Figures after = settle_back_to(baseline);
    print_figures("after", after);
    print_threads(after);
    std::printf("peak RSS %.1f MiB\n", peak / 1024.0);
    // Back to the baseline exactly: every GStreamer and GLib helper thread of
    // a session or a viewer ends with it (nothing stays parked in a pool).
    EXPECT_LE(after.fds, baseline.fds) << "descriptors left over";
    EXPECT_LE(after.threads, baseline.threads) << "threads left over:" << names_diff(baseline.names, after.names);
    if (!stress_support::memory_bounds_hold) return;
    EXPECT_LE(after.rss_kib, baseline.rss_kib + 30 * 1024) << "resident memory grew";
    // Measured with plain slices: +0.1 MiB after twenty vanished sessions; with
    // GLib's slice caches: about +6 MiB.
    const long heap_slack_kib = plain_slices() ? 2 * 1024 : 16 * 1024;
    EXPECT_LE(after.heap_kib, baseline.heap_kib + heap_slack_kib)
        << "the heap in use grew" << (plain_slices() ? "" : " (G_SLICE=always-malloc is not set)");
  }

  static test_support::XvfbScreen* screen_;
  static LoopbackStun* stun_;
};

test_support::XvfbScreen* SessionChurn::screen_ = nullptr;
LoopbackStun* SessionChurn::stun_ = nullptr;

constexpr int CLOSE_VISITS = UNDER_THREAD_SANITIZER ? 20 : 100;
// Two visits at a time: a visit mostly waits (ICE gathering, the session's
// poll), and a hundred in a row would take about 90 s on this machine.
constexpr int CLOSE_WORKERS = 2;

TEST_F(SessionChurn, HundredClosedVisitsLeaveNothingBehind) {
  Watchdog watchdog(150s * SLOWDOWN);
  const Figures baseline = warm_baseline(watchdog);
  ASSERT_FALSE(HasFailure());

  std::vector<Timings> timings(CLOSE_VISITS);
  std::vector<std::string> failures(CLOSE_VISITS);
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  const auto started = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < CLOSE_WORKERS; ++w) {
      workers.emplace_back([&, w] {
        for (int i = next++; i < CLOSE_VISITS && !stop; i = next++) {
          Visit visit;
          std::string failure = connect_visit(visit, i, stun_->port(), watchdog, w);
          const std::string closing = close_visit(visit, i, watchdog, w);
          if (failure.empty()) failure = closing;
          timings[static_cast<std::size_t>(i)] = visit.timings;
          if (!failure.empty()) {
            failures[static_cast<std::size_t>(i)] = failure;
            stop = true;  // one clear failure beats a hundred echoes of it
          }
        }
      });
    }
  }
  const double took = ms_since(started);
  int done = 0;
  for (int i = 0; i < CLOSE_VISITS; ++i) {
    EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "visit " << i;
    if (timings[static_cast<std::size_t>(i)].end_ms > 0) ++done;
  }
  EXPECT_EQ(done, CLOSE_VISITS);
  std::printf("%d closed visits in %.1f s\n", done, took / 1000);
  print_timings("closed visits", timings);
  expect_back_to(baseline);
}

constexpr int VANISH_VISITS = UNDER_THREAD_SANITIZER ? 6 : 20;
constexpr int VANISH_WORKERS = 2;
// The session's own bound for a silent viewer is 20 s without its RTCP;
// this only catches a session that never notices.
constexpr auto VANISH_PATIENCE = 40s;

// The viewer's pipeline just stops: no bye from the page, no close from the
// business module. The session has to find out by itself and end its run.
// Visits overlap: each vanished session is watched while the next visits
// are set up, so twenty of them take about one silence period, not twenty.
TEST_F(SessionChurn, VanishedViewersAreNoticedByTheSessionItself) {
  Watchdog watchdog(150s * SLOWDOWN);
  const Figures baseline = warm_baseline(watchdog);
  ASSERT_FALSE(HasFailure());

  std::vector<std::unique_ptr<Vanished>> vanished;
  std::vector<std::string> failures(VANISH_VISITS);
  std::atomic<int> next{0};
  const auto started = Clock::now();
  {
    VanishWatch watch;
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < VANISH_WORKERS; ++w) {
        workers.emplace_back([&, w] {
          for (int i = next++; i < VANISH_VISITS; i = next++) {
            Visit visit;
            // Every other viewer is never heard from after connecting (its
            // RTCP is muted from the start): the session must still notice.
            const bool muted = i % 2 == 0;
            if (std::string failure = connect_visit(visit, i, stun_->port(), watchdog, w, muted); !failure.empty()) {
              failures[static_cast<std::size_t>(i)] = failure;
              close_visit(visit, i, watchdog, w);
              continue;
            }
            watchdog.step(w, "visit " + std::to_string(i) + ": vanish");
            auto entry = std::make_unique<Vanished>();
            entry->index = i;
            entry->muted = muted;
            entry->rtcp_dropped = visit.viewer->rtcp_dropped();
            visit.viewer->vanish();
            entry->gone = Clock::now();
            visit.viewer.reset();
            entry->session = std::move(visit.session);
            watch.add(std::move(entry));
          }
          watchdog.step(w, "waiting for the vanished sessions to end");
        });
      }
    }
    const int watched = VANISH_VISITS - static_cast<int>(std::count_if(failures.begin(), failures.end(),
                                                                         [](const std::string& f) { return !f.empty(); }));
    wait_until([&] { return watch.ended() == watched; }, VANISH_PATIENCE);
    vanished = watch.finish();
  }
  const double took = ms_since(started);

  for (int i = 0; i < VANISH_VISITS; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "visit " << i;
  EXPECT_EQ(vanished.size(), static_cast<std::size_t>(VANISH_VISITS));
  std::map<std::string, int> paths;
  std::vector<double> unconnected, ended;
  for (const auto& v : vanished) {
    // Ended by itself: its run's last word came before anybody called close.
    EXPECT_GE(v->ended_ms, 0) << describe(*v);
    EXPECT_FALSE(v->session->connected()) << describe(*v);
    ASSERT_FALSE(v->diags.empty());
    // Under the thread sanitizer the viewer's reports can lag past the
    // session's silence bound while the visit is still being set up, so the
    // way down may have begun before the viewer went.
    const bool down_already = UNDER_THREAD_SANITIZER && v->diags.front().second == "WebRTC 已断开: disconnected";
    if (!down_already) {
      EXPECT_EQ(v->diags.front().second, "WebRTC 已连接") << describe(*v);
    }
    // The way down: through RTCP silence ("disconnected", then "failed"),
    // or at once when something told the session the viewer was gone.
    std::string path;
    for (std::size_t k = down_already ? 0 : 1; k < v->diags.size(); ++k) {
      path += (path.empty() ? "" : " > ") + v->diags[k].second;
    }
    ++paths[path];
    // "failed" can come and go between two looks of the watch; the run ends
    // on the state that ended it ("failed" after silence, "closed" when
    // something told the session the viewer had gone).
    const std::string FAILED_DIAG = "WebRTC 已断开: failed";
    const bool known_path = path == CLOSED_DIAG || path == FAILED_DIAG || path == FAILED_DIAG + " > " + CLOSED_DIAG ||
                            path == "WebRTC 已断开: disconnected > " + CLOSED_DIAG ||
                            path == "WebRTC 已断开: disconnected > " + FAILED_DIAG ||
                            path == "WebRTC 已断开: disconnected > " + FAILED_DIAG + " > " + CLOSED_DIAG;
    EXPECT_TRUE(known_path) << describe(*v);
    if (v->unconnected_ms >= 0) unconnected.push_back(v->unconnected_ms);
    if (v->ended_ms >= 0) ended.push_back(v->ended_ms);
  }
  std::sort(unconnected.begin(), unconnected.end());
  std::sort(ended.begin(), ended.end());
  std::printf("%zu vanished visits in %.1f s\n", vanished.size(), took / 1000);
  for (const auto& [path, count] : paths) std::printf("  %2d x %s\n", count, path.c_str());
  if (!unconnected.empty() && !ended.empty()) {
    std::printf("  viewer gone -> not connected: median %.1f s, max %.1f s; -> run ended: median %.1f s, max %.1f s\n",
                unconnected[unconnected.size() / 2] / 1000, unconnected.back() / 1000, ended[ended.size() / 2] / 1000,
                ended.back() / 1000);
  }
  watchdog.step(0, "destroying the vanished sessions");
  vanished.clear();
  expect_back_to(baseline);
}

}  // namespace
