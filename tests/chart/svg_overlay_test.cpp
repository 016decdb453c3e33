// Time labels, hover rectangles, value texts and the rewriting of the
// finished SVG text.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "chart/svg_overlay.hpp"
#include "tests/support/chart_fixtures.hpp"

namespace tessorim::chart {
namespace {

using tessorim::testing::ScopedTimeZone;

// Checks what is laid over a finished chart: the texts for times and values, the placing of time
// labels and hover rectangles, and the last step, which writes both into the SVG string.
// Formatting and layout are checked on returned strings and structs, the writing on exact pieces
// of text that are counted or searched in the output. Times are shown in local time, so each test
// that formats one pins the zone with a ScopedTimeZone before its first call.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(FormatTimeAxis, LocalTimeWithEnglishNamesInAnyLocale) {
  ScopedTimeZone utc("UTC");
  // A locale with other month names must not change the labels.
  const char* had = std::setlocale(LC_ALL, nullptr);
  // The next setlocale call may overwrite the string behind the returned pointer, so the name is
  // copied before the locale changes; without the copy the restore below could use a wrong name.
  const std::string previous = had ? had : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(format_time_axis(1709820300), "Mar-07 02:05PM");  // 2024-03-07 14:05 UTC
  EXPECT_EQ(format_time_axis(1704412800), "Jan-05 12:00AM");
  std::setlocale(LC_ALL, previous.c_str());
  {
    // This zone has to end with the block. The expectation after it wants the epoch at midnight,
    // which holds in UTC; in Tokyo the same instant reads 09:00AM.
    ScopedTimeZone tokyo("Asia/Tokyo");
    EXPECT_EQ(format_time_axis(1709820300), "Mar-07 11:05PM");
  }
  // Beyond the calendar: the epoch stands in.
  EXPECT_EQ(format_time_axis(std::numeric_limits<int64_t>::max()), "Jan-01 12:00AM");
}

TEST(FormatAxisValue, WholeWithinFiveHundredthsElseOneDecimal) {
  struct Case {
    double value;
    const char* unit;
    const char* text;
  };
  // 12.96 lies 0.04 from 13 and is written whole; 7.06 lies 0.06 from 7 and keeps a decimal. 0.25
  // is an exact tie and goes to the even digit, 0.2, while 0.35 is stored slightly below its
  // decimal value and gives 0.3. -0.01 turns into 0 without a minus sign.
  const Case cases[] = {
      {12.5, "%", "12.5%"}, {12.96, "%", "13%"},  {1.04, "GB", "1GB"}, {0, "", "0"},
      {0.25, "", "0.2"},    {0.35, "/s", "0.3/s"}, {2.5, "", "2.5"},   {-0.01, "%", "0%"},
      {99.95, "", "100"},   {7.06, "K", "7.1K"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_axis_value(c.value, c.unit), c.text) << c.value;
}

TEST(TimeAxisLabels, NineLabelsUnderThePlottingArea) {
  ScopedTimeZone utc("UTC");
  ChartOptions o;
  o.width = 550;
  o.from = 0;
  o.to = 86400;
  const auto labels = time_axis_labels(o, 240);
  ASSERT_EQ(labels.size(), 9u);
  for (int k = 0; k <= 8; ++k) {
    // The plotting area starts at 105 and ends 100 short of the width: 550 - 205 = 345, and 345 /
    // 8 = 43.125 between labels puts the last one at 450.
    EXPECT_DOUBLE_EQ(labels[k].x, 105 + k * 43.125);
    EXPECT_EQ(labels[k].y, 250);
  }
  EXPECT_EQ(labels[0].text, "Jan-01 12:00AM");
  EXPECT_EQ(labels[1].text, "Jan-01 03:00AM");
  EXPECT_EQ(labels[8].text, "Jan-02 12:00AM");
  o.to = o.from;
  EXPECT_TRUE(time_axis_labels(o, 240).empty());
  o.to = o.from - 1;
  EXPECT_TRUE(time_axis_labels(o, 240).empty());
  // Narrow charts still place labels by the formula.
  o.to = 800;
  o.width = 105;
  // Nothing is clamped: the plotting width is 105 - 205 = -100, so the labels run to the left and
  // the ninth lands at 105 - 100.
  EXPECT_DOUBLE_EQ(time_axis_labels(o, 0)[8].x, 5);
}

// Up to two days the labels keep their form; past that the first label
// and each in a new year carry the year instead of the time of day.
TEST(TimeAxisLabels, PastTwoDaysTheYearWhereItChanges) {
  ScopedTimeZone utc("UTC");
  constexpr int64_t kDec30 = 1735516800;  // 2024-12-30 00:00 UTC
  struct Case {
    int64_t from, to;
    std::vector<std::string> texts;  // the nine labels
  };
  // The two-day bound is inclusive: exactly 172800 s keeps the time of day even on the label in
  // the new year. With 480 s more the step grows from 6 h to 6 h 1 min and the year appears. In
  // the leap year the step is 366 / 8 days, 45 days and 18 hours.
  const std::vector<Case> cases{
      {kDec30, kDec30 + 2 * 86400,
       {"Dec-30 12:00AM", "Dec-30 06:00AM", "Dec-30 12:00PM", "Dec-30 06:00PM", "Dec-31 12:00AM", "Dec-31 06:00AM",
        "Dec-31 12:00PM", "Dec-31 06:00PM", "Jan-01 12:00AM"}},
      {kDec30, kDec30 + 2 * 86400 + 480,
       {"Dec-30 2024", "Dec-30 06:01AM", "Dec-30 12:02PM", "Dec-30 06:03PM", "Dec-31 12:04AM", "Dec-31 06:05AM",
        "Dec-31 12:06PM", "Dec-31 06:07PM", "Jan-01 2025"}},
      {1704067200, 1704067200 + 366 * 86400,  // the leap year 2024
       {"Jan-01 2024", "Feb-15 06:00PM", "Apr-01 12:00PM", "May-17 06:00AM", "Jul-02 12:00AM", "Aug-16 06:00PM",
        "Oct-01 12:00PM", "Nov-16 06:00AM", "Jan-01 2025"}},
  };
  for (const Case& c : cases) {
    ChartOptions o;
    o.width = 550;
    o.from = c.from;
    o.to = c.to;
    std::vector<std::string> texts;
    for (const TimeLabel& l : time_axis_labels(o, 0)) texts.push_back(l.text);
    EXPECT_EQ(texts, c.texts) << c.from << " to " << c.to;
  }
}

std::vector<double> minute_times(int64_t from, size_t n) {
  std::vector<double> times;
  for (size_t i = 0; i < n; ++i) times.push_back(static_cast<double>(from) + 60.0 * i + 30);
  return times;
}

TEST(PanelHoverRects, ADayAtAMinuteGivesSixtyNineColumns) {
  ScopedTimeZone utc("UTC");
  const int64_t from = tessorim::testing::kBusyDayStart;
  const auto times = minute_times(from, 1440);
  std::vector<double> average(1440, 25);
  average[0] = 12.5;
  const auto rects = panel_hover_rects(times, average, 1, "%", 10, 120, from, from + 86400, 550);
  // Columns are at least 5 wide, so 345 holds 69 of them. 1440 / 69 rounds up to every 21st point:
  // 0, 21 and so on to 1428, which makes 69 rectangles.
  ASSERT_EQ(rects.size(), 69u);
  EXPECT_EQ(rects[0].title, "Jan-05 12:00AM, 12.5%");
  EXPECT_EQ(rects[0].x, 105);  // cut by the left edge
  // The panel starts at 10 with a height of 120; the rectangle begins 20 lower and is 25 shorter,
  // so it covers only the plotting area.
  EXPECT_EQ(rects[0].y, 30);
  EXPECT_EQ(rects[0].height, 95);
  // 21 of 1440 minutes take 21 * 345 / 1440 of the width.
  EXPECT_DOUBLE_EQ(rects[1].width, 5.03125);
  EXPECT_EQ(rects[1].title, "Jan-05 12:21AM, 25%");
  EXPECT_EQ(rects.back().title, "Jan-05 11:48PM, 25%");  // j = 1428
}

TEST(PanelHoverRects, DividedValuesAndTheConditionsForNone) {
  ScopedTimeZone utc("UTC");
  // One point mid-range: one rectangle cut by both edges.
  auto one = panel_hover_rects({43200}, {2048}, 1024, "KB", 0, 120, 0, 86400, 550);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].x, 105);
  EXPECT_EQ(one[0].width, 345);
  EXPECT_EQ(one[0].title, "Jan-01 12:00PM, 2KB");
  const auto times = minute_times(0, 10);
  // Values as small as 1e-13 count as no activity, so the idle series gets no rectangles although
  // its points lie in the range.
  const std::vector<double> busy(10, 1), idle(10, 1e-13);
  EXPECT_TRUE(panel_hover_rects(times, idle, 1, "", 0, 120, 0, 600, 550).empty());
  EXPECT_TRUE(panel_hover_rects(times, {1, 1}, 1, "", 0, 120, 0, 600, 550).empty());  // lengths differ
  // The side margins, 105 and 100, use up a width of 205, just as the vertical margins of 25 use
  // up the height in the next check.
  EXPECT_TRUE(panel_hover_rects(times, busy, 1, "", 0, 120, 0, 600, 205).empty());    // no plotting width
  EXPECT_TRUE(panel_hover_rects(times, busy, 1, "", 0, 25, 0, 600, 550).empty());     // no plotting height
  EXPECT_TRUE(panel_hover_rects(times, busy, 1, "", 0, 120, 600, 600, 550).empty());  // empty range
  // Points outside the range are skipped.
  EXPECT_EQ(panel_hover_rects(times, busy, 1, "", 0, 120, 0, 300, 550).size(), 5u);
}

TEST(AddSvgOverlay, RewritesGridAndLimitAndInsertsBeforeTheClosingTag) {
  const std::string svg =
      "<svg>\n<line stroke=\"#C8C8C8\" stroke-width=\"1\"/>\n<line stroke=\"#C8C8C8\" stroke-width=\"2\"/>\n"
      "<polyline stroke=\"#FE0000\" stroke-width=\"1\"/>\n</svg>\n";
  // The fractions show how numbers are written: label positions as whole numbers, 148.125 as 148
  // and 260.5 as 260, rectangles with one decimal, 5.03125 as 5.0.
  const std::vector<TimeLabel> labels{{"Jan-05 12:00AM", 148.125, 260.5}};
  const std::vector<HoverRect> rects{{"a&b <c> \"d\" 'e'", 105, 30, 5.03125, 95}};
  const std::string out = add_svg_overlay(svg, labels, rects);
  EXPECT_EQ(count_of(out, "stroke-dasharray=\"1,2\""), 1u);  // only the width-1 grid line
  EXPECT_NE(out.find("stroke=\"#C8C8C8\" stroke-width=\"2\"/>"), std::string::npos);
  EXPECT_EQ(count_of(out, "#FE0000"), 0u);
  EXPECT_EQ(count_of(out, "stroke=\"#FF0000\""), 1u);
  const std::string label =
      "<text x=\"148\" y=\"260\" transform=\"rotate(90,148,260)\" font-family=\"sans-serif\" font-size=\"9\" "
      "fill=\"rgb(80,80,80)\" text-anchor=\"start\">Jan-05 12:00AM</text>\n";
  const std::string rect =
      "<rect x=\"105.0\" y=\"30.0\" width=\"5.0\" height=\"95.0\" fill=\"transparent\" pointer-events=\"all\">"
      "<title>a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;</title></rect>\n";
  // SVG paints later elements over earlier ones, so rectangles written last lie on top and receive
  // the pointer.
  EXPECT_NE(out.find(label + rect + "</svg>\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "</svg>"), 1u);
}

TEST(AddSvgOverlay, NothingToAddLeavesOnlyTheTwoReplacements) {
  const std::string svg = "<svg><line stroke=\"#FE0000\"/></svg>";
  EXPECT_EQ(add_svg_overlay(svg, {}, {}), "<svg><line stroke=\"#FF0000\"/></svg>");
  // Label texts are written as they are.
  const std::string out = add_svg_overlay("<svg></svg>", {{"a&b", 0, 0}}, {});
  // Hover titles are escaped but labels are not, so a caller must pass label text that is already
  // valid in XML.
  EXPECT_NE(out.find(">a&b</text>"), std::string::npos);
}

}  // namespace
}  // namespace tessorim::chart
