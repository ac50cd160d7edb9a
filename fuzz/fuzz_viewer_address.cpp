// The viewer page address and its masked form for the log.
//
// Input: sid, view token, machine name and quality, separated by NUL bytes
// (any bytes: the relay's reply and the alert's machine name are strangers').
// The whole input is also taken as an address of its own for the mask.
#include <cstdint>
#include <string>
#include <vector>

#include "anchor/anchor_features.h"
#include "anchor/viewer_address.h"
#include "fuzz/anchor_fixture.h"

using live::Json;
using live::anchor::mask_view_token;
using live::anchor::percent_encode;

namespace {

bool kept_as_is(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

void check_encoding(const std::string& value) {
  const std::string encoded = percent_encode(value);
  std::size_t escaped = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (kept_as_is(c)) continue;
    // Anything else is %XX with upper-case hex digits.
    FUZZ_CHECK(c == '%' && i + 2 < encoded.size());
    for (char h : {encoded[i + 1], encoded[i + 2]}) FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
    i += 2;
    ++escaped;
  }
  FUZZ_CHECK(encoded.size() == value.size() + 2 * escaped);
  FUZZ_CHECK(fuzz::percent_decode(encoded) == value);
  // Encoding is done once: the output of an encoding only changes at its '%'.
  FUZZ_CHECK(fuzz::percent_decode(percent_encode(encoded)) == encoded);
}

// The query's name=value pairs in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::size_t start = q + 1;
  while (start <= url.size()) {
    auto end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(start, end - start);
    const auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? std::string() : pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// The mask over any text: only the value after the first "&view=" changes,
// to "***" unless it is empty, and masking twice changes nothing more.
void check_mask_any(const std::string& text) {
  const std::string masked = mask_view_token(text);
  FUZZ_CHECK(mask_view_token(masked) == masked);
  const auto at = text.find("&view=");
  if (at == std::string::npos) {
    FUZZ_CHECK(masked == text);
    return;
  }
  const auto value_start = at + 6;
  auto value_end = text.find('&', value_start);
  if (value_end == std::string::npos) value_end = text.size();
  if (value_end == value_start) {
    FUZZ_CHECK(masked == text);
    return;
  }
  FUZZ_CHECK(masked == text.substr(0, value_start) + "***" + text.substr(value_end));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_anchor_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Anchor* anchor = new fuzz::Anchor(Json::object());  // lives for the whole run
  const auto whole = std::string(fuzz::as_view(data, size));
  auto parts = fuzz::split_nul(whole, 4);
  parts.resize(4);
  const std::string &sid = parts[0], &view = parts[1], &machine = parts[2], &quality = parts[3];

  for (const auto& p : parts) check_encoding(p);

  const std::string url = anchor->features.viewer_address(sid, view, machine, quality);
  const std::string host = "http://127.0.0.1:8765";  // the fixture's viewer host, its trailing "/" dropped
  FUZZ_CHECK(url.rfind(host + "/rd.html?sid=", 0) == 0);
  const auto pairs = query_pairs(url);
  FUZZ_CHECK(pairs.size() == 5);
  const std::pair<std::string, std::string> expected[] = {
      {"sid", sid}, {"view", view}, {"name", machine}, {"quality", quality}, {"auto", "1"}};
  for (std::size_t i = 0; i < 5; ++i) {
    FUZZ_CHECK(pairs[i].first == expected[i].first);
    FUZZ_CHECK(fuzz::percent_decode(pairs[i].second) == expected[i].second);
  }

  const std::string masked = mask_view_token(url);
  check_mask_any(url);
  const auto masked_pairs = query_pairs(masked);
  FUZZ_CHECK(masked_pairs.size() == 5);
  for (std::size_t i = 0; i < 5; ++i) {
    if (i == 1) {
      FUZZ_CHECK(masked_pairs[i].second == (view.empty() ? "" : "***"));
    } else {
      FUZZ_CHECK(masked_pairs[i] == pairs[i]);
    }
  }
  // The token is gone from the text unless it also stands, by coincidence,
  // in another part of the address (a view token "1" and "auto=1"). An
  // encoded token holds no '=', '&' or '*', so no occurrence can straddle
  // the "***" that replaced it.
  if (!view.empty()) {
    const std::string token = percent_encode(view);
    const auto value_start = url.find("&view=") + 6;
    const std::string before = url.substr(0, value_start);
    const std::string after = url.substr(value_start + token.size());
    if (before.find(token) == std::string::npos && after.find(token) == std::string::npos) {
      FUZZ_CHECK(masked.find(token) == std::string::npos);
    }
  }

  check_mask_any(whole);
  return 0;
}
