/*
 * Sorts refusals and store query times into countable kinds, and writes the counts out as the text
 * of a metrics scrape. A refusal is recognised by the text of its reply, a query by the first time
 * bound it fits. render() joins the running counters with the gauges its caller has just read, one
 * family after another.
 */
#include "tools/relay/relay_metrics.h"

#include <cstdio>
#include <utility>

namespace live::relay {
namespace {

// The texts of the replies (relay_routes.cpp) and what they count as.
constexpr std::pair<std::string_view, RefusalReason> REASON_OF_TEXT[] = {
    {"房间或令牌错误", RefusalReason::bad_room},
    {"会话或查看令牌错误", RefusalReason::bad_session},
    {"尝试次数过多，请稍后再试", RefusalReason::too_many_attempts},
    {"请求格式错误", RefusalReason::malformed},
    {"远程会话已结束", RefusalReason::session_ended},
    {"设备离线", RefusalReason::detector_offline},
    {"设备没有应答", RefusalReason::no_answer},
    {"会话不属于该设备", RefusalReason::foreign_session},
    {"没有等待中的连接请求", RefusalReason::nothing_waiting},
    {"会话不存在", RefusalReason::no_such_session},
    {"存储不可用", RefusalReason::store_unavailable},
};

// Starts a metric family. The samples that follow must carry the same name, or that name with the
// _bucket, _sum or _count suffix of a histogram.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, const std::string& name, double value) {
  char number[64];
  // 17 significant digits bring a double back exactly, and %g drops needless zeros: a count of 3
  // is written as "3". Counts above 2^53 are rounded by the cast to double in render().
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name;
  out += ' ';
  out += number;
  out += '\n';
}

}  // namespace

// The comparison is byte for byte, so a reply that is reworded without changing the table is
// counted as `other`.
RefusalReason refusal_reason(std::string_view error_text) {
  for (const auto& [text, reason] : REASON_OF_TEXT) {
    if (text == error_text) return reason;
  }
  // "设备 <machine> 不在线" names its machine.
  if (error_text.starts_with("设备 ") && error_text.ends_with(" 不在线")) return RefusalReason::detector_not_online;
  return RefusalReason::other;
}

void RelayMetrics::store_query(std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Cumulative buckets are made at render time; here each query lands in
  // the first bucket it fits.
  for (std::size_t i = 0; i < STORE_BUCKETS.size(); ++i) {
    // The bound is inclusive, as the `le` label says. A query of 0.0003 s lands in the 0.0005
    // bucket; one of 2 s fits none and shows only in the count and the sum.
    if (seconds <= STORE_BUCKETS[i]) {
      store_buckets_[i]++;
      break;
    }
  }
  store_count_++;
  // The sum is kept as whole nanoseconds so that it can be an integer atomic; render() divides it
  // by 1e9.
  store_nanoseconds_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

std::string RelayMetrics::render(const Gauges& gauges) const {
  std::string out;
  family(out, "live_relay_connections", "gauge", "Client connections open now.");
  sample(out, "live_relay_connections", static_cast<double>(gauges.connections));
  family(out, "live_relay_held_requests", "gauge", "Requests parked now, by kind.");
  // The index picks both label and counter, so HELD_LABELS must keep the order of HeldKind.
  for (std::size_t i = 0; i < HELD_LABELS.size(); ++i) {
    sample(out, std::string("live_relay_held_requests{kind=\"") + HELD_LABELS[i] + "\"}",
           static_cast<double>(held_[i].load()));
  }
  family(out, "live_relay_alerts_published_total", "counter", "Alerts acknowledged by /alerts/publish.");
  sample(out, "live_relay_alerts_published_total", static_cast<double>(alerts_published_.load()));
  family(out, "live_relay_alerts_delivered_total", "counter", "Alerts carried by /alerts/poll replies.");
  sample(out, "live_relay_alerts_delivered_total", static_cast<double>(alerts_delivered_.load()));
  family(out, "live_relay_sessions_granted_total", "counter", "Remote sessions granted by /rd/start.");
  sample(out, "live_relay_sessions_granted_total", static_cast<double>(sessions_granted_.load()));
  family(out, "live_relay_sessions_active", "gauge", "Remote sessions alive now.");
  sample(out, "live_relay_sessions_active", static_cast<double>(gauges.sessions_active));
  family(out, "live_relay_rooms", "gauge", "Rooms known now.");
  sample(out, "live_relay_rooms", static_cast<double>(gauges.rooms));
  family(out, "live_relay_offers_relayed_total", "counter", "Viewer offers answered by their detector.");
  sample(out, "live_relay_offers_relayed_total", static_cast<double>(offers_relayed_.load()));
  family(out, "live_relay_offers_timed_out_total", "counter", "Viewer offers that got no answer in time (504).");
  sample(out, "live_relay_offers_timed_out_total", static_cast<double>(offers_timed_out_.load()));
  family(out, "live_relay_refusals_total", "counter", "Requests refused, by reason.");
  // Reasons that never occurred are written too, with 0, so each series exists from the first
  // scrape. REFUSAL_LABELS must follow the order of RefusalReason.
  for (std::size_t i = 0; i < REFUSAL_LABELS.size(); ++i) {
    sample(out, std::string("live_relay_refusals_total{reason=\"") + REFUSAL_LABELS[i] + "\"}",
           static_cast<double>(refusals_[i].load()));
  }
  family(out, "live_relay_guess_lockouts_total", "counter", "Addresses locked out after too many wrong tokens.");
  sample(out, "live_relay_guess_lockouts_total", static_cast<double>(lockouts_.load()));
  family(out, "live_relay_store_ready", "gauge", "1 when the store answered a query at this scrape.");
  sample(out, "live_relay_store_ready", gauges.store_ready ? 1 : 0);
  family(out, "live_relay_store_query_seconds", "histogram", "Time the store took per call.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < STORE_BUCKETS.size(); ++i) {
    // Each bucket must include all the smaller ones: stored counts of 2, 0, 1 go out as 2, 2, 3.
    cumulative += store_buckets_[i].load();
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", STORE_BUCKETS[i]);
    sample(out, std::string("live_relay_store_query_seconds_bucket{le=\"") + bound + "\"}",
           static_cast<double>(cumulative));
  }
  // Loaded once, so that the +Inf bucket and _count agree even if a query is counted meanwhile.
  const std::uint64_t count = store_count_.load();
  sample(out, "live_relay_store_query_seconds_bucket{le=\"+Inf\"}", static_cast<double>(count));
  sample(out, "live_relay_store_query_seconds_sum", static_cast<double>(store_nanoseconds_.load()) / 1e9);
  sample(out, "live_relay_store_query_seconds_count", static_cast<double>(count));
  return out;
}

}  // namespace live::relay
