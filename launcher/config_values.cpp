#include "launcher/config_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace live {

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return true;  // discarded / binary never come from a parsed config
  }
}

std::optional<Json> member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

bool is_empty(const std::optional<Json>& value) { return !value || is_empty(*value); }

Json or_else(const std::optional<Json>& value, Json fallback) {
  if (is_empty(value)) return fallback;
  return *value;
}

Json when_absent(const std::optional<Json>& value, Json fallback) {
  return value ? *value : std::move(fallback);
}

namespace {

// Numeric value of a number or truth value, for the 1 == true rule.
std::optional<double> numeric(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

bool switch_equals(const Json& value, const Json& constant) {
  if (constant.is_string()) {
    return value.is_string() &&
           value.get_ref<const std::string&>() == constant.get_ref<const std::string&>();
  }
  auto a = numeric(value);
  auto b = numeric(constant);
  return a && b && *a == *b;
}

bool is_switch_on(const Json& value) {
  return switch_equals(value, true) || switch_equals(value, "true") ||
         switch_equals(value, "on") || switch_equals(value, "1");
}

bool is_switch_off(const Json& value) {
  return switch_equals(value, false) || switch_equals(value, "false") ||
         switch_equals(value, "off") || switch_equals(value, "0");
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::int64_t saturate(double d) {
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (d <= lo) return std::numeric_limits<std::int64_t>::min();
  if (d >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::int64_t> to_whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned first: is_number_integer() holds for unsigned values too, and
  // one above the int64 range would come out negative instead of saturating.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return saturate(std::trunc(d));
  }
  if (!value.is_string()) return std::nullopt;

  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(max)) {
    return negative ? std::numeric_limits<std::int64_t>::min() : max;
  }
  auto signed_value = static_cast<std::int64_t>(magnitude);
  return negative ? -signed_value : signed_value;
}

}  // namespace live
