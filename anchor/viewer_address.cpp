// Encoding values into the viewer page address and masking its token for the log.
#include "anchor/viewer_address.h"

namespace live::anchor {

std::string percent_encode(std::string_view value) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string mask_view_token(const std::string& url) {
  auto at = url.find("&view=");
  if (at == std::string::npos) return url;
  at += 6;
  auto end = url.find('&', at);
  if (end == std::string::npos) end = url.size();
  if (end == at) return url;  // empty token: nothing to hide
  return url.substr(0, at) + "***" + url.substr(end);
}

}  // namespace live::anchor
