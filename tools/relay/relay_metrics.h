#pragma once
// What /metrics tells (Prometheus text format, version 0.0.4): counters the
// routes and the state bump as things happen, and gauges read at scrape time.
// Thread: every member is safe from any thread (atomics); in live-relay all
// of them run on the one I/O thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace live::relay {

// Why a request was refused, as the `reason` label of
// live_relay_refusals_total. The table is walked both ways: text to reason
// when a refusal is made, and in order when the metrics are written.
enum class RefusalReason : std::size_t {
  bad_room,
  bad_session,
  too_many_attempts,
  malformed,
  session_ended,
  detector_offline,
  no_answer,
  foreign_session,
  nothing_waiting,
  no_such_session,
  detector_not_online,
  store_unavailable,
  other,
  count_
};

inline constexpr std::array<const char*, static_cast<std::size_t>(RefusalReason::count_)> REFUSAL_LABELS = {
    "bad_room",        "bad_session",     "too_many_attempts",   "malformed",         "session_ended",
    "detector_offline", "no_answer",      "foreign_session",     "nothing_waiting",   "no_such_session",
    "detector_not_online", "store_unavailable", "other"};

enum class HeldKind : std::size_t { detector_poll, alert_poll, offer, count_ };
inline constexpr std::array<const char*, static_cast<std::size_t>(HeldKind::count_)> HELD_LABELS = {
    "detector_poll", "alert_poll", "offer"};

class RelayMetrics {
 public:
  // Upper bounds of the store latency histogram, in seconds.
  static constexpr std::array<double, 10> STORE_BUCKETS = {0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                           0.005,  0.01,    0.025,  0.1,   1.0};

  void refused(RefusalReason reason) { refusals_[static_cast<std::size_t>(reason)]++; }
  void held(HeldKind kind, int change) { held_[static_cast<std::size_t>(kind)] += change; }
  void alert_published() { alerts_published_++; }
  void alerts_delivered(std::size_t n) { alerts_delivered_ += n; }
  void session_granted() { sessions_granted_++; }
  void offer_relayed() { offers_relayed_++; }
  void offer_timed_out() { offers_timed_out_++; }
  void lockout() { lockouts_++; }
  void store_query(std::chrono::steady_clock::duration took);

  // What is read at scrape time rather than counted.
  struct Gauges {
    std::size_t connections = 0;
    std::size_t sessions_active = 0;
    std::size_t rooms = 0;
    bool store_ready = false;
  };
  std::string render(const Gauges& gauges) const;

 private:
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RefusalReason::count_)> refusals_{};
  std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(HeldKind::count_)> held_{};
  std::atomic<std::uint64_t> alerts_published_{0}, alerts_delivered_{0}, sessions_granted_{0}, offers_relayed_{0},
      offers_timed_out_{0}, lockouts_{0};
  std::array<std::atomic<std::uint64_t>, STORE_BUCKETS.size()> store_buckets_{};
  std::atomic<std::uint64_t> store_count_{0};
  std::atomic<std::uint64_t> store_nanoseconds_{0};
};

// The reason a refusal text stands for (`other` for texts not in the table).
RefusalReason refusal_reason(std::string_view error_text);

}  // namespace live::relay
