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

namespace {

char32_t decode(std::string_view sequence) {
  const auto* s = reinterpret_cast<const unsigned char*>(sequence.data());
  switch (sequence.size()) {
    case 1: return s[0];
    case 2: return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
  }
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, N'Ko,
// Samaritan, Mandaic and their presentation forms and supplements).
bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

}  // namespace

std::string display_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool right_to_left = false;
  std::size_t i = 0, consumed = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(i), consumed);
    if (len == 0) {
      i += consumed;
      continue;
    }
    const char32_t c = decode(text.substr(i, len));
    i += len;
    if (c < 0x20) encode(0x2400 + c, out);  // U+240A for a line feed, and so on
    else if (c == 0x7F) encode(0x2421, out);
    else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_bidi_control(c)) continue;
    else {
      right_to_left = right_to_left || is_right_to_left(c);
      encode(c, out);
    }
  }
  if (!right_to_left) return out;
  std::string isolated;
  encode(0x2068, isolated);  // FIRST STRONG ISOLATE
  isolated += out;
  encode(0x2069, isolated);  // POP DIRECTIONAL ISOLATE
  return isolated;
}

}  // namespace live
