#pragma once
// Helpers shared by the fuzz targets: a property check that stops the run
// (so libFuzzer keeps the input), quiet log channels, splitting an input into
// fields, and a UTF-8 check and percent-decoding written independently of the
// project's own, so they can judge it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

namespace fuzz {

// Records are still formatted (formatting is part of the code under test),
// but go nowhere: millions of debug records on stderr would only slow the run.
inline void silence(const std::shared_ptr<spdlog::logger>& logger) {
  logger->sinks().clear();
  logger->set_level(spdlog::level::trace);
}

// spdlog's default logger (the relay writes through it), without sinks.
inline void silence_default_logger() {
  auto quiet = std::make_shared<spdlog::logger>("fuzz-quiet");
  quiet->set_level(spdlog::level::trace);
  spdlog::set_default_logger(quiet);
}

inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `bytes` between NUL bytes. A JSON text never holds a raw NUL,
// so seeds stay readable and no field loses anything it could use.
inline std::vector<std::string> split_nul(std::string_view bytes, std::size_t max_parts) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    auto at = bytes.find('\0', start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(bytes.substr(start, at - start));
    start = at + 1;
  }
  parts.emplace_back(bytes.substr(start));
  return parts;
}

// Strict UTF-8 (RFC 3629) by decoding each code point and checking its range,
// a different method from launcher/utf8.cpp's table of allowed second bytes.
inline bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX sequences back to bytes; nothing when a % is not followed by two hex digits.
inline std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace fuzz
