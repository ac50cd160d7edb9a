// The settings dialog's rules without widgets: the initial selection of a
// radio group and of a table cell, what saving writes, and the wheel step.
//
// Input: group byte, column byte, flag byte (bit 0: the group's key is
// absent), then the stored value (JSON), a text the user could leave the
// group or cell on, and a type row (JSON), separated by NUL bytes. The first
// four bytes also make the wheel delta.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "anchor/anchor_features.h"
#include "anchor/settings_rules.h"
#include "fuzz/anchor_fixture.h"
#include "launcher/config_values.h"

using live::Json;
using namespace live::anchor;

namespace {

std::optional<std::string_view> choice_value(const RadioGroup& group, std::string_view text) {
  for (int i = 0; i < group.count; ++i) {
    if (group.choices[i].value == text) return group.choices[i].value;
  }
  return std::nullopt;
}

// What a chosen button writes: its value, remote_max_windows as a number.
Json written_for_choice(const RadioGroup& group, std::string_view value) {
  if (group.key == "remote_max_windows") return live::to_whole_number(Json(std::string(value))).value();
  return std::string(value);
}

void check_radio(const RadioGroup& group, const std::optional<Json>& stored, const std::string& user_text) {
  const RadioStart start = radio_initial(stored, group);
  FUZZ_CHECK(start.stored == stored);
  const auto stored_text = stored ? value_as_text(*stored) : std::nullopt;
  if (stored_text && choice_value(group, *stored_text)) {
    FUZZ_CHECK(start.text == *stored_text);  // a stored choice is selected
  } else if (stored && !live::is_empty(*stored)) {
    FUZZ_CHECK(start.text == (stored_text ? *stored_text : live::text_form(*stored)));
  } else {
    const std::string key(group.key);
    const bool has_default = DEFAULTS.contains(key) && !live::is_empty(DEFAULTS[key]);
    FUZZ_CHECK(start.text == (has_default ? live::text_form(DEFAULTS[key]) : std::string()));
  }

  // Saving a group left as it started.
  const Json saved = radio_save_value(group, start.text, start);
  if (auto chosen = choice_value(group, start.text)) {
    FUZZ_CHECK(saved == written_for_choice(group, *chosen));
  } else if (stored && !stored_text) {
    FUZZ_CHECK(saved == *stored);  // a value without a text goes back as it was
  }
  // Reopening and saving again writes the same: one save settles the value.
  const RadioStart reopened = radio_initial(saved, group);
  FUZZ_CHECK(radio_save_value(group, reopened.text, reopened) == saved);

  // A button the user picks writes its value, whatever was stored.
  if (auto chosen = choice_value(group, user_text)) {
    FUZZ_CHECK(radio_save_value(group, user_text, start) == written_for_choice(group, *chosen));
  } else {
    (void)radio_save_value(group, user_text, start);
  }
}

// The whole-number reading the rules rely on (remote_max_windows,
// remote_delay), worked out from what it promises: whole numbers as they
// are, fractions cut toward zero, true 1 and false 0, a decimal text with
// optional sign and surrounding white space; beyond 64 bits it saturates.
std::optional<std::int64_t> whole_number(const Json& v) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > std::uint64_t(max) ? max : std::int64_t(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9223372036854775807.0) return max;
    if (d <= -9223372036854775808.0) return min;
    return static_cast<std::int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = v.get<std::string>();
  const char* space = " \t\n\v\f\r";
  const auto first = t.find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  t = t.substr(first, t.find_last_not_of(space) - first + 1);
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  using Wide = unsigned __int128;  // holds any 64-bit magnitude times ten
  const Wide limit = static_cast<Wide>(max) + 1;
  Wide magnitude = 0;
  for (char c : t) magnitude = std::min<Wide>(magnitude * 10 + static_cast<unsigned>(c - '0'), limit);
  if (magnitude > static_cast<Wide>(max)) return negative ? min : max;
  return negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
}

bool is_label_of(const TypeColumn& column, std::string_view label) {
  for (int i = 0; i < column.count; ++i) {
    if (column.options[i].label == label) return true;
  }
  return false;
}

void check_cell(const TypeColumn& column, const Json& row, const std::string& user_label) {
  const std::string_view label = cell_initial_label(row, column);
  FUZZ_CHECK(is_label_of(column, label));
  const std::string field(column.field);
  if (row.is_object() && row.contains(field)) {
    const auto text = value_as_text(row[field]);
    bool named = false;
    for (int i = 0; i < column.count && text; ++i) {
      if (column.options[i].value == *text) {
        FUZZ_CHECK(label == column.options[i].label);
        named = true;
      }
    }
    if (!named) FUZZ_CHECK(label == column.options[0].label);
  } else {
    FUZZ_CHECK(label == column.options[0].label);  // an absent field is the first option
  }
  // Every label survives a save and a reopen.
  for (const std::string_view l : {label, std::string_view(user_label)}) {
    const Json value = cell_save_value(column, std::string(l));
    if (!is_label_of(column, l)) {
      if (column.field == "remote_delay" && value.is_number_integer()) {
        FUZZ_CHECK(live::to_whole_number(Json(std::string(l))) == value.get<std::int64_t>());
      } else {
        FUZZ_CHECK(value == Json(std::string(l)));  // a text no option has is written as it is
      }
      continue;
    }
    Json saved_row = Json::object();
    saved_row[field] = value;
    FUZZ_CHECK(cell_initial_label(saved_row, column) == l);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_anchor_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::int32_t delta;
  std::memcpy(&delta, data, sizeof delta);
  // Truncating division, negated: the sign and the size of the step.
  FUZZ_CHECK(wheel_units(delta) == -(delta / 120));

  const auto& group = RADIO_GROUPS[data[0] % std::size(RADIO_GROUPS)];
  const auto& column = TYPE_COLUMNS[data[1] % std::size(TYPE_COLUMNS)];
  const bool absent = data[2] & 1;
  const auto parts = fuzz::split_nul(fuzz::as_view(data + 3, size - 3), 3);

  std::optional<Json> stored;
  if (!absent) {
    Json parsed = Json::parse(parts[0], nullptr, /*allow_exceptions=*/false);
    stored = parsed.is_discarded() ? Json(parts[0]) : parsed;
  }
  if (stored) {
    FUZZ_CHECK(live::to_whole_number(*stored) == whole_number(*stored));
    // value_as_text: texts as they are, whole numbers in decimal, nothing else.
    const auto text = value_as_text(*stored);
    if (stored->is_string()) FUZZ_CHECK(text == stored->get<std::string>());
    else if (stored->is_number_integer() || stored->is_number_unsigned()) FUZZ_CHECK(text == stored->dump());
    else FUZZ_CHECK(!text);
  }
  const std::string user_text = parts.size() > 1 ? parts[1] : std::string();
  check_radio(group, stored, user_text);

  Json row = parts.size() > 2 ? Json::parse(parts[2], nullptr, /*allow_exceptions=*/false) : Json::object();
  if (row.is_discarded()) row = Json::object();
  check_cell(column, row, user_text);
  // The stored value as the row's field too: the same values reach cells.
  if (stored) {
    Json single = Json::object();
    single[std::string(column.field)] = *stored;
    check_cell(column, single, user_text);
  }
  return 0;
}
