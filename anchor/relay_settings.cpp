// Reading the relay's settings from the configuration.
#include "anchor/relay_settings.h"

#include <stdexcept>
#include <string_view>

#include "launcher/config_values.h"

namespace live::anchor {
namespace {

// White space at both ends, including the ideographic space users paste from
// Chinese input methods and the no-break space.
std::string trim(std::string text) {
  auto is_blank_at = [&](std::size_t i, bool from_end) -> std::size_t {
    static const std::string_view wide[] = {"\u3000", "\u00a0"};
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    for (auto w : wide) {
      if (!from_end && text.compare(i, w.size(), w) == 0) return w.size();
      if (from_end && i + 1 >= w.size() && text.compare(i + 1 - w.size(), w.size(), w) == 0) return w.size();
    }
    return 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto n = is_blank_at(start, false);
    if (!n) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    auto n = is_blank_at(end - 1, true);
    if (!n) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::string default_relay_base() { return LIVE_RELAY_BASE; }

CloudConfig read_cloud_config(const ConfigTree& cfg, const std::string& default_server) {
  Json section = or_else(cfg.get({"cloud"}), Json::object());
  if (!section.is_object()) throw std::runtime_error("cloud settings are not an object");
  std::string server = text_form(or_else(member(section, "server"), default_server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  return {server, trim(text_form(or_else(member(section, "topic"), "room-001"))),
          trim(text_form(or_else(member(section, "token"), "")))};
}

}  // namespace live::anchor
