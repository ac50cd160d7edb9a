// The data-channel input handler over arbitrary bytes, sent once as binary and
// once as text. The events handed on are compared with what the message holds
// by its own reading: at most the bound, no NUL byte, strictly valid UTF-8 when
// binary, a JSON object nested no deeper than the bound with an "events" array,
// and then its first 200 events in order.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher/json_text.h"
#include "launcher/logging.h"
#include "webrtc/input_messages.h"

using live::Json;
using live::webrtc::MAX_EVENTS_PER_MESSAGE;
using live::webrtc::MAX_INPUT_MESSAGE_BYTES;
using live::webrtc::on_input_message;

namespace {

// Arrays and objects nested in `value`, counting `value` itself.
int depth(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

// What the handler must hand on, worked out without it.
std::vector<Json> expected_events(const std::string& payload, bool binary) {
  if (payload.size() > MAX_INPUT_MESSAGE_BYTES) return {};
  if (payload.find('\0') != std::string::npos) return {};
  if (binary && !fuzz::utf8_valid(payload)) return {};
  Json message = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) return {};
  if (depth(message) > live::MAX_JSON_DEPTH) return {};
  auto events = message.find("events");
  if (events == message.end() || !events->is_array()) return {};
  std::vector<Json> out;
  for (const auto& e : *events) {
    if (out.size() == MAX_EVENTS_PER_MESSAGE) break;
    out.push_back(e);
  }
  return out;
}

std::vector<Json> handed_on(const std::string& payload, bool binary) {
  std::vector<Json> seen;
  on_input_message(payload, binary, [&](const Json& event) { seen.push_back(event); });
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence(live::log_channel(live::WEBRTC_CHANNEL));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(fuzz::as_view(data, size));

  for (bool binary : {true, false}) {
    const auto seen = handed_on(payload, binary);
    FUZZ_CHECK(seen.size() <= MAX_EVENTS_PER_MESSAGE);
    FUZZ_CHECK(seen == expected_events(payload, binary));

    // A callback that fails at event k: the events before it and the failing
    // one were handed on, nothing after, and the failure stays inside.
    if (!seen.empty()) {
      const std::size_t k = size % seen.size();
      std::size_t calls = 0;
      on_input_message(payload, binary, [&](const Json&) {
        if (calls++ == k) throw std::runtime_error("input callback failed");
      });
      FUZZ_CHECK(calls == k + 1);
    }
    // No callback at all is harmless.
    on_input_message(payload, binary, {});
  }

  // The size bound, at its edge: trailing white space keeps the JSON the same,
  // so a message padded to exactly the bound hands on the same events and one
  // byte more hands on none. Padding costs a 64 KiB parse, so only some
  // inputs take this path.
  if (size % 32 == 0 && size <= MAX_INPUT_MESSAGE_BYTES) {
    std::string padded = payload;
    padded.resize(MAX_INPUT_MESSAGE_BYTES, ' ');
    FUZZ_CHECK(handed_on(padded, false) == handed_on(payload, false));
    padded.push_back(' ');
    FUZZ_CHECK(handed_on(padded, false).empty());
    FUZZ_CHECK(handed_on(padded, true).empty());
  }
  return 0;
}
