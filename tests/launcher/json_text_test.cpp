// Outside text: the nesting bound on JSON, and the one-line display form of
// names from other machines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "anchor/bubble_texts.h"
#include "anchor/relay_client.h"
#include "launcher/json_text.h"
#include "launcher/utf8.h"

using live::Json;

namespace {

// nested(2) gives "[[]]", so its depth equals `levels`. With braces the text is not valid JSON,
// since an object needs keys.
std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// The depth is the largest number of brackets open at one time: {"a":[{"b":[]}]} opens {, [, { and
// [ before it closes one, which makes 4. A closing bracket with nothing open doesn't take the
// count below zero, so "]]]][[" still reaches 2.
TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
  struct Row {
    std::string text;
    int depth;
  };
  const Row rows[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[["])", 1},  // brackets in strings, an escaped quote among them
      {R"("\\" [[ ]])", 2},        // an escaped backslash ends before the quote
      {"]]]][[", 2},               // not JSON: counted, the parser refuses it later
      {nested(65), 65},
  };
  for (const auto& row : rows) EXPECT_EQ(live::json_nesting_depth(row.text), row.depth) << row.text;
}

TEST(JsonDepth, ParseRefusesTooDeepAndKeepsEverythingElse) {
  // 64 levels is the deepest text accepted; 65, in the next line, is the first refused.
  EXPECT_EQ(live::parse_json(nested(64)).dump(), nested(64));
  EXPECT_THROW(live::parse_json(nested(65)), live::JsonTooDeep);
  EXPECT_THROW(live::parse_json(nested(100000, '{', '}')), live::JsonTooDeep);  // not JSON either; refused first
  EXPECT_THROW(live::parse_json(R"({"a":)" + nested(100000) + "}"), live::JsonTooDeep);
  // Shallow text passes the bound, so the parser's own exception comes through.
  EXPECT_THROW(live::parse_json("{oops"), live::Json::exception);
  // Numbers keep their kind.
  EXPECT_TRUE(live::parse_json("1").is_number_integer());
  EXPECT_TRUE(live::parse_json("1.0").is_number_float());
}

TEST(JsonDepth, ARelayReplyNestedTooDeepIsOverABoundNotACrash) {
  const std::string reply = R"({"ok":true,"alerts":[{"seq":1,"alert":)" + nested(50000) + "}]}";
  // Decoded twice: here for the exact type, below through RelayError, as a caller that knows only
  // the general error would catch it. This check also covers the case of no exception, which the
  // try block would let pass.
  EXPECT_THROW(live::anchor::decode_relay_reply(reply), live::anchor::RelayReplyOverBound);
  try {
    live::anchor::decode_relay_reply(reply);
  } catch (const live::anchor::RelayError& e) {
    EXPECT_STREQ(e.what(), "中继服务器的回复不是 JSON");
  }
}

// Control characters below 32 are shown as the sign at U+2400 plus their code, so a line feed, 10,
// becomes U+240A; delete becomes U+2421. C1 controls, line separators, direction marks and invalid
// bytes are dropped. A name with right-to-left letters is wrapped in U+2068 and U+2069, so it
// can't reorder the text around it.
TEST(DisplayLine, NamesFromOtherMachinesStayOnOneLineAndKeepTheirPlace) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // The length 5 is given because a string built from the literal alone would end at its NUL. The
  // last row's literal is split because "b" would otherwise be read as a further hex digit of
  // \xfe.
  const Row rows[] = {
      {"plain", "检测机-1 (A)", "检测机-1 (A)"},
      {"line_breaks_visible", "pc\r\nevil", "pc\u240d\u240aevil"},
      {"tab_and_nul", std::string("a\tb\0c", 5), "a\u2409b\u2400c"},
      {"delete", "a\x7f", "a\u2421"},
      {"c1_control_dropped", "a\u0085b", "ab"},
      {"line_separator_dropped", "a\u2028b\u2029c", "abc"},
      {"override_dropped", "pc\u202egnp.exe", "pcgnp.exe"},
      {"isolates_and_marks_dropped", "\u2066a\u2069\u200f\u200eb\u061c", "ab"},
      {"right_to_left_isolated", "\u05e9\u05dc\u05d5\u05dd-1", "\u2068\u05e9\u05dc\u05d5\u05dd-1\u2069"},
      {"invalid_utf8_dropped", "a\xff\xfe" "b", "ab"},
  };
  for (const auto& row : rows) EXPECT_EQ(live::display_line(row.in), row.out) << row.name;
}

TEST(DisplayLine, TheBubbleTitleShowsTheNameSafely) {
  EXPECT_EQ(live::anchor::bubble_title("high", "检测机-1"), "紧急报警：检测机-1");
  // The title puts the name through the same cleaning: the line feed is shown as U+240A, the
  // override is dropped.
  EXPECT_EQ(live::anchor::bubble_title("high", "pc\n\u202eevil"), "紧急报警：pc\u240aevil");
}

}  // namespace
