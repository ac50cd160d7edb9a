// The relay's reply to /rd/start, from the bytes of the body to success, sid,
// view token and error text, through the same two steps auto_open_remote
// takes: decode_relay_reply (invalid UTF-8 dropped, an empty body read as {},
// the JSON parsed) and check_start_reply.
//
// Also the request side: the body text sent to the relay always parses, and
// gives back the payload it was made from.
#include <cstdint>
#include <optional>
#include <string>

#include "anchor/anchor_features.h"
#include "anchor/viewer_address.h"
#include "anchor/relay_client.h"
#include "fuzz/anchor_fixture.h"
#include "launcher/config_values.h"
#include "launcher/utf8.h"

using live::Json;

namespace {

// Whether `part` can be had from `whole` by deleting bytes.
bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (char c : whole) {
    if (i < part.size() && part[i] == c) ++i;
  }
  return i == part.size();
}

struct Outcome {
  bool ok = false;
  std::string sid, view, error;
};

Outcome read_reply(const std::string& body) {
  try {
    const live::anchor::StartGrant grant = live::anchor::check_start_reply(live::anchor::decode_relay_reply(body));
    return {true, grant.sid, grant.view, {}};
  } catch (const live::anchor::RelayError& e) {
    // Every refusal is ours and says something: never the parser's text.
    FUZZ_CHECK(fuzz::utf8_valid(e.what()));
    return {false, {}, {}, e.what()};
  }
}

void check_utf8_handling(const std::string& body) {
  const std::string text = live::drop_invalid_utf8(body);
  FUZZ_CHECK(fuzz::utf8_valid(text));
  FUZZ_CHECK(live::is_valid_utf8(body) == fuzz::utf8_valid(body));
  FUZZ_CHECK(live::is_valid_utf8(text));
  FUZZ_CHECK(live::drop_invalid_utf8(text) == text);  // idempotent
  if (fuzz::utf8_valid(body)) FUZZ_CHECK(text == body);
  FUZZ_CHECK(is_subsequence(text, body));
  // Every valid sequence survives: what is dropped is invalid on its own, so
  // the ASCII bytes of the body all remain, in order.
  std::string ascii_in, ascii_out;
  for (char c : body) if (static_cast<unsigned char>(c) < 0x80) ascii_in.push_back(c);
  for (char c : text) if (static_cast<unsigned char>(c) < 0x80) ascii_out.push_back(c);
  FUZZ_CHECK(ascii_in == ascii_out);
}

void check_body_text(const Json& payload) {
  const std::string text = live::anchor::relay_body_text(payload);
  FUZZ_CHECK(fuzz::utf8_valid(text));
  const Json back = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded());
  // Of the same kind; a negative-zero integer comes back as unsigned 0.
  auto kind = [](const Json& j) { return j.is_number_integer() ? Json::value_t::number_integer : j.type(); };
  FUZZ_CHECK(kind(back) == kind(payload));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_anchor_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Anchor* anchor = new fuzz::Anchor(Json::object());  // lives for the whole run
  const std::string body(fuzz::as_view(data, size));
  check_utf8_handling(body);

  const Outcome outcome = read_reply(body);
  FUZZ_CHECK(outcome.ok != !outcome.error.empty());
  if (outcome.ok) {
    FUZZ_CHECK(!outcome.sid.empty());
    const std::string url = anchor->features.viewer_address(outcome.sid, outcome.view, "机器-1", "balance");
    const std::string masked = live::anchor::mask_view_token(url);
    if (!outcome.view.empty()) FUZZ_CHECK(masked.find("&view=***&") != std::string::npos);
    else FUZZ_CHECK(masked == url);
  }

  // The reply as a payload: a parsed value goes out and comes back unchanged.
  const Json parsed = Json::parse(live::drop_invalid_utf8(body), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    check_body_text(parsed);
    FUZZ_CHECK(Json::parse(live::anchor::relay_body_text(parsed)) == parsed);
  }
  // Texts that are not UTF-8 (a machine name straight from an alert) still
  // make a body the relay can parse.
  Json payload = Json::object();
  payload["topic"] = "room-001";
  payload["machine"] = body;
  payload[body] = Json::array({body, 1, 2.5, nullptr, true});
  payload["kind"] = "detector";
  check_body_text(payload);
  return 0;
}
