#pragma once
// Parsing JSON that comes from outside the process (relay replies, the
// instance socket, --alert, data-channel input, the configuration file).
//
// The JSON library copies and prints values recursively, so a value nested
// tens of thousands of levels deep (a few hundred KB of brackets) overflows
// the stack the first time it is copied. Such text is refused before it is
// parsed: nothing we read legitimately nests more than a handful of levels.
//
// Thread: any.
#include <stdexcept>
#include <string_view>

#include "launcher/config_tree.h"

namespace live {

inline constexpr int MAX_JSON_DEPTH = 64;

// Text nested deeper than the bound. Callers treat it like text that does not
// parse.
struct JsonTooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings; stops counting once `stop_above` is passed. Text that is
// not JSON gives a number too; the parser refuses it afterwards.
int json_nesting_depth(std::string_view text, int stop_above = MAX_JSON_DEPTH);

// Json::parse with the nesting bound: throws JsonTooDeep for text nested
// deeper than `max_depth`, and the library's Json::exception for text that
// does not parse.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

}  // namespace live
