#include "launcher/json_text.h"

#include <string>

namespace live {

int json_nesting_depth(std::string_view text, int stop_above) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Json parse_json(std::string_view text, int max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) {
    throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  return Json::parse(text.begin(), text.end());
}

}  // namespace live
