// The shared value rules, as tables of cases.
#include <gtest/gtest.h>

#include "launcher/config_values.h"

using live::Json;

namespace {

// Rows written as JSON text get their kind from the parser: 0 is an integer, 0.0 a float.
Json j(const char* text) { return Json::parse(text); }

// Null, false, zero of either kind and empty texts, arrays and objects count as empty. What a text
// says doesn't matter: "0", "false" and a single space are not empty. Nor does what a container
// holds: [0] has one element and is not empty.
TEST(ConfigValues, Emptiness) {
  struct Row {
    const char* json;
    bool empty;
  };
  const Row rows[] = {
      {"null", true},   {"false", true},  {"0", true},     {"0.0", true},    {"-0.0", true},
      {"\"\"", true},   {"[]", true},     {"{}", true},    {"true", false},  {"1", false},
      {"-1", false},    {"0.5", false},   {"\" \"", false}, {"\"0\"", false}, {"\"false\"", false},
      {"[0]", false},   {"{\"a\":null}", false},
  };
  for (const auto& r : rows) EXPECT_EQ(live::is_empty(j(r.json)), r.empty) << r.json;
  // A value that isn't there counts as empty as well.
  EXPECT_TRUE(live::is_empty(std::optional<Json>{}));
}

// The two fallbacks differ on stored values that are empty. For a stored 0, or_else gives the
// fallback "D" while when_absent keeps the 0; when_absent falls back only if nothing is stored, so
// even a stored null is kept.
TEST(ConfigValues, OrElseAndWhenAbsent) {
  struct Row {
    std::optional<Json> stored;
    Json or_else, when_absent;
  };
  const Json d = "D";
  const Row rows[] = {
      {std::nullopt, d, d},
      {Json(nullptr), d, Json(nullptr)},
      {Json(false), d, Json(false)},
      {Json(0), d, Json(0)},
      {Json(""), d, Json("")},
      {Json::array(), d, Json::array()},
      {Json("x"), Json("x"), Json("x")},
      {Json("false"), Json("false"), Json("false")},
      {Json(1.0), Json(1.0), Json(1.0)},
  };
  for (const auto& r : rows) {
    std::string shown = r.stored ? r.stored->dump() : "absent";
    EXPECT_EQ(live::or_else(r.stored, d), r.or_else) << shown;
    EXPECT_EQ(live::when_absent(r.stored, d), r.when_absent) << shown;
  }
  // The fallback keeps its own kind: 1 stays an integer, 1.0 a float.
  EXPECT_TRUE(live::or_else(std::nullopt, Json(1)).is_number_integer());
  // The kind is asked for directly, because comparing with 1 would accept 1.0 too.
  EXPECT_TRUE(live::or_else(std::nullopt, Json(1.0)).is_number_float());
}

// On and off are not opposites: 2, null, "On" and " on" are neither, so "not on" must not be read
// as "off". Texts must match exactly, in case and spaces; numbers match by value, so 1.0 is on and
// 0.0 is off.
TEST(ConfigValues, SwitchEquality) {
  struct Row {
    const char* value;
    bool on, off;
  };
  const Row rows[] = {
      {"true", true, false},     {"\"true\"", true, false}, {"\"on\"", true, false},   {"\"1\"", true, false},
      {"1", true, false},        {"1.0", true, false},      {"false", false, true},    {"\"false\"", false, true},
      {"\"off\"", false, true},  {"\"0\"", false, true},    {"0", false, true},        {"0.0", false, true},
      {"\"On\"", false, false},  {"\"TRUE\"", false, false}, {"2", false, false},      {"-1", false, false},
      {"null", false, false},    {"\"\"", false, false},    {"\" on\"", false, false}, {"[1]", false, false},
      {"{}", false, false},      {"0.5", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(live::is_switch_on(j(r.value)), r.on) << r.value;
    EXPECT_EQ(live::is_switch_off(j(r.value)), r.off) << r.value;
  }
  // No text equals a number or a truth value, and the other way round.
  EXPECT_FALSE(live::switch_equals(Json("1"), Json(true)));
  // The text "1" and the number 1 both count as on, yet they don't equal each other.
  EXPECT_FALSE(live::switch_equals(Json(1), Json("1")));
  EXPECT_TRUE(live::switch_equals(Json(true), Json(true)));
}

// A text comes out bare, without quotes or escapes; other kinds come out as compact JSON. The
// number 1.0 keeps its fraction, so it differs from 1.
TEST(ConfigValues, TextForm) {
  struct Row {
    const char* value;
    const char* text;
  };
  const Row rows[] = {
      {"\"anchor\"", "anchor"}, {"\"\"", ""},   {"true", "true"},       {"null", "null"},
      {"1", "1"},               {"1.0", "1.0"}, {"[1,\"a\"]", "[1,\"a\"]"}, {"{\"k\":2}", "{\"k\":2}"},
  };
  for (const auto& r : rows) EXPECT_EQ(live::text_form(j(r.value)), r.text) << r.value;
}

// Numbers are cut towards zero: 5.7 gives 5, -5.7 gives -5 and -0.5 gives 0. A text must be a
// whole decimal number, with an optional sign and white space around it; "5.0" is refused although
// the number 5.7 is taken.
TEST(ConfigValues, WholeNumberConversion) {
  struct Row {
    Json value;
    std::optional<std::int64_t> number;
  };
  // Values too large stop at the int64 maximum. 18446744073709551615 is 2^64-1 and would turn into
  // -1 if it were merely cast. 1e300 is finite and stops at the maximum too, while infinity and
  // NaN give no number.
  const Row rows[] = {
      {Json(5), 5},
      {Json(-3), -3},
      {Json(5.7), 5},
      {Json(-0.5), 0},
      {Json(-5.7), -5},
      {Json(true), 1},
      {Json(false), 0},
      {Json("5"), 5},
      {Json(" 7 "), 7},
      {Json("\t+12\n"), 12},
      {Json("-4"), -4},
      {Json("5.0"), std::nullopt},
      {Json("1e3"), std::nullopt},
      {Json("abc"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("+"), std::nullopt},
      {Json("1 2"), std::nullopt},
      {Json("0x10"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
      {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Json(std::numeric_limits<double>::infinity()), std::nullopt},
      {Json("99999999999999999999999"), std::numeric_limits<std::int64_t>::max()},
      {Json(1e300), std::numeric_limits<std::int64_t>::max()},
      // A stored number beyond int64 (JSON keeps it unsigned) saturates, not wraps.
      {Json::parse("18446744073709551615"), std::numeric_limits<std::int64_t>::max()},
  };
  // dump() writes NaN and infinity as null, so a failure in those rows is shown as null.
  for (const auto& r : rows) EXPECT_EQ(live::to_whole_number(r.value), r.number) << r.value.dump();
}

}  // namespace
