#include "launcher/utf8.h"

namespace live {

std::size_t utf8_sequence_length(std::string_view in, std::size_t& consumed) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  consumed = 1;
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  if (len == 0) return 0;  // not a lead byte
  std::size_t good = 1;
  while (good < len && good < n) {
    unsigned char b = s[good];
    unsigned char min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    ++good;
  }
  if (good == len) return len;
  consumed = good;
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    std::size_t len = utf8_sequence_length(bytes.substr(i), consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    std::size_t len = utf8_sequence_length(bytes.substr(i), consumed);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      i += consumed;
    }
  }
  return out;
}

}  // namespace live
