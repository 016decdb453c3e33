// The shared texts: number parsing and forms, Unicode white space and the
// split at it, exit statuses.
#include <cmath>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {
namespace {

TEST(Texts, IntegerParsing) {
  EXPECT_EQ(*parse_u64("+7"), 7u);
  EXPECT_EQ(parse_u64("").error(), kIntEmpty);
  EXPECT_EQ(parse_u64("-1").error(), kIntInvalidDigit);
  EXPECT_EQ(parse_u64("7s").error(), kIntInvalidDigit);
  EXPECT_EQ(parse_u64("+").error(), kIntInvalidDigit);
  EXPECT_EQ(parse_u32("4294967296").error(), kIntPosOverflow);
  EXPECT_EQ(*parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i32("-2147483649").error(), kIntNegOverflow);
  EXPECT_EQ(*parse_i32("-12"), -12);
}

TEST(Texts, FloatParsing) {
  struct Case {
    const char* text;
    std::optional<double> value;  // none: kFloatInvalid
  } cases[] = {
      {"2400.000", 2400.0}, {"+2.5", 2.5},   {"-2.5", -2.5},     {".5", 0.5},        {"5.", 5.0},
      {"1e3", 1000.0},      {"-INF", -HUGE_VAL}, {"Infinity", HUGE_VAL}, {"", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt}, {"--5", std::nullopt}, {"+-5", std::nullopt}, {"-+5", std::nullopt},
      {"--inf", std::nullopt}, {" 5", std::nullopt}, {"5x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_f64(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), kFloatInvalid) << c.text;
    }
  }
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
}

TEST(Texts, UnicodeWhitespaceBytes) {
  // The byte length of the white space at the start of `text` and at its
  // end; malformed and overlong forms are never white space.
  struct Case {
    std::string_view text;
    size_t at_start;
    size_t before_end;
  } cases[] = {
      {" ", 1, 1},           {"\t", 1, 1},          {"a", 0, 0},             {"\xC2\xA0", 2, 2},
      {"\xC2\x85", 2, 2},    {"\xE1\x9A\x80", 3, 3}, {"\xE2\x80\x8A", 3, 3},  {"\xE2\x80\xAF", 3, 3},
      {"\xE3\x80\x80", 3, 3}, {"\xE2\x80\x8B", 0, 0}, {"\xE2\x80", 0, 0},      {"\xE0\x80\xA0", 0, 0},
      {"\xC0\xA0", 0, 0},    {"\xC2\x41", 0, 0},    {"\xC2\xA0x", 2, 0},     {"x\xE3\x80\x80", 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_whitespace_at(c.text, 0), c.at_start) << ::testing::PrintToString(c.text);
    EXPECT_EQ(unicode_whitespace_before(c.text, c.text.size()), c.before_end) << ::testing::PrintToString(c.text);
  }
}

// Runs of ASCII are split apart from the bytes beyond it: pieces that
// start, end or break at a character beyond ASCII, white or not, keep
// every byte of theirs.
TEST(Texts, SplitAtUnicodeWhitespace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"  ab  c\td ", {"ab", "c", "d"}},
      {"a\xC2\xA0" "b\xE3\x80\x80\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"\xC2\x85x\xE2\x80\xA8", {"x"}},
      {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5x\xE6\x97\xA5", {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5x\xE6\x97\xA5"}},
      {"a\xE2\x80\x8B" "b c", {"a\xE2\x80\x8B" "b", "c"}},
      {"x \xC2\xA0", {"x"}},
      {"\xE2\x80\x8B", {"\xE2\x80\x8B"}},
  };
  std::vector<std::string_view> reused{"stale"};
  for (const Case& c : cases) {
    EXPECT_EQ(split_unicode_whitespace(c.text), c.pieces) << ::testing::PrintToString(c.text);
    split_unicode_whitespace(c.text, reused);
    EXPECT_EQ(reused, c.pieces) << ::testing::PrintToString(c.text);
  }
}

// A piece longer than two words with one character put at every offset:
// a white one splits it there, any other (a control byte, DEL, a letter
// beyond ASCII) stays inside it.
TEST(Texts, SplitFindsACharacterAtEveryOffset) {
  struct Mark {
    std::string_view bytes;
    bool white;
  } marks[] = {
      {" ", true},           {"\t", true},   {"\n", true},   {"\xC2\xA0", true}, {"\xE3\x80\x80", true},
      {"\x01", false},       {"\x1F", false}, {"\x7F", false}, {"!", false},       {"\xC3\xA9", false},
      {"\xE2\x80\x8B", false},
  };
  const std::string plain = "abcdefghijklmnopqrstu";
  for (const Mark& m : marks) {
    for (size_t k = 0; k <= plain.size(); ++k) {
      const std::string text = plain.substr(0, k) + std::string(m.bytes) + plain.substr(k);
      std::vector<std::string> expected;
      if (!m.white) {
        expected.push_back(text);
      } else {
        if (k > 0) expected.push_back(plain.substr(0, k));
        if (k < plain.size()) expected.push_back(plain.substr(k));
      }
      const std::vector<std::string_view> pieces = split_unicode_whitespace(text);
      EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), expected) << ::testing::PrintToString(text);
    }
  }
}

TEST(Texts, ExitStatus) {
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
}

TEST(Texts, FloatForms) {
  struct Case {
    double v;
    const char* json;
    const char* debug;
    const char* display;
  } cases[] = {
      {12.0, "12.0", "12.0", "12"},
      {0.5, "0.5", "0.5", "0.5"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.5e20, "1.5e20", "1.5e20", "150000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float_json(c.v), c.json) << c.v;
    EXPECT_EQ(format_float_debug(c.v), c.debug) << c.v;
    EXPECT_EQ(format_float_display(c.v), c.display) << c.v;
  }
}

}  // namespace
}  // namespace tessorim
