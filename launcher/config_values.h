#pragma once
// The value rules every configuration reader shares: what counts as empty,
// "K or else D", "K when absent D", switch equality and the text form.
// Thread: free functions over values; no shared state.
#include <cstdint>
#include <optional>
#include <string>

#include "launcher/config_tree.h"

namespace live {

// The member `key` of an object; absent when the value is no object or has no
// such member.
std::optional<Json> member(const Json& object, const char* key);

// Absent, null, false, the number 0 (0.0 too), "", [] and {} are empty.
bool is_empty(const std::optional<Json>& value);
bool is_empty(const Json& value);

// The value when it is non-empty, otherwise `fallback`.
Json or_else(const std::optional<Json>& value, Json fallback);

// `fallback` only when the key is missing; a stored null, false, 0 or "" is
// returned unchanged.
Json when_absent(const std::optional<Json>& value, Json fallback);

// Equality between a stored value and one switch constant (a truth value or a
// text). The number 1 (also 1.0) equals true and 0 (also 0.0) equals false;
// no text equals a number or a truth value; texts compare exactly.
bool switch_equals(const Json& value, const Json& constant);

// One of true, "true", "on", "1" / one of false, "false", "off", "0".
bool is_switch_on(const Json& value);
bool is_switch_off(const Json& value);

// Text where text is expected: a text as it stands; any other value by its
// JSON text (true, null, 1, 1.0, [1,2]), which none of the allowed texts equal
// except by coincidence of digits -- callers compare with words.
std::string text_form(const Json& value);

// Whole-number conversion used for delays: a whole number unchanged, a number
// with a fraction cut toward zero, true as 1 and false as 0, a text that after
// trimming white space is a decimal whole number with an optional sign.
// Anything else (other texts, null, arrays, objects, NaN) gives nothing.
// Results beyond the 64-bit range saturate.
std::optional<std::int64_t> to_whole_number(const Json& value);

}  // namespace live
