#include "anchor/settings_rules.h"

#include <cmath>

#include "anchor/alert_types.h"
#include "launcher/config_values.h"

namespace live::anchor {

std::optional<std::string> value_as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned first: is_number_integer() holds for unsigned values too, and
  // one above the int64 range would come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

namespace {

bool names_a_choice(const RadioGroup& group, std::string_view text) {
  for (int i = 0; i < group.count; ++i) {
    if (group.choices[i].value == text) return true;
  }
  return false;
}

}  // namespace

RadioStart radio_initial(const std::optional<Json>& stored, const RadioGroup& group) {
  if (stored) {
    auto text = value_as_text(*stored);
    if (!is_empty(*stored) || (text && names_a_choice(group, *text))) {
      return {text ? *text : text_form(*stored), stored};
    }
  }
  const std::string key(group.key);
  if (DEFAULTS.contains(key) && !is_empty(DEFAULTS[key])) return {text_form(DEFAULTS[key]), stored};
  return {"", stored};
}

Json radio_save_value(const RadioGroup& group, const std::string& text, const RadioStart& start) {
  const bool chosen = names_a_choice(group, text);
  // Left on a stored value of a kind that has no text (true, 3.0, an
  // object): it goes back as it was.
  const bool keep_stored = !chosen && start.stored && !value_as_text(*start.stored);
  if (keep_stored) return *start.stored;
  if (group.key == "remote_max_windows") {
    if (auto n = to_whole_number(Json(text))) return *n;
    return start.stored ? *start.stored : Json(text);  // a text like "abc" stays as stored
  }
  return text;
}

std::string_view cell_initial_label(const Json& row, const TypeColumn& column) {
  const std::string field(column.field);
  std::optional<std::string> text;
  if (row.is_object() && row.contains(field)) {
    text = value_as_text(row[field]);
  } else {
    text = std::string(column.options[0].value);
  }
  if (text) {
    for (int i = 0; i < column.count; ++i) {
      if (column.options[i].value == *text) return column.options[i].label;
    }
  }
  return column.options[0].label;
}

Json cell_save_value(const TypeColumn& column, const std::string& label) {
  std::string value = label;
  for (int i = 0; i < column.count; ++i) {
    if (column.options[i].label == label) value = std::string(column.options[i].value);
  }
  if (column.field == "remote_delay") {
    if (auto n = to_whole_number(Json(value))) return *n;
  }
  return value;
}

int wheel_units(int delta) { return -static_cast<int>(std::trunc(static_cast<double>(delta) / 120.0)); }

}  // namespace live::anchor
