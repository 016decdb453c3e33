// The vexator chart: the minute grid, the prepared panels, the SVG form
// with its overlay and failures, the HTML page and its panel options, and
// the page in a real browser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "chart/chart_output.hpp"
#include "chart/vex_chart.hpp"
#include "chart/vex_html_chart.hpp"
#include "tests/support/chart_fixtures.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim::chart {
namespace {

namespace fs = std::filesystem;
using tessorim::testing::kBusyDayStart;

// Follows the usage chart from history rows to finished output: rows are placed on a grid of
// minutes, prepared as one panel per resource with a unit, and rendered as SVG or as an HTML page.
// The early tests compare the numbers of the first two stages; the later ones search, parse or
// rasterise the rendered result. Rows are stamped relative to kBusyDayStart, a midnight in UTC,
// and the expected time texts rest on that, so both fixtures hold the zone at UTC. The helpers
// here build the rows and options and pull titles and label positions back out of the SVG.
VexHistoryRow row(int64_t ts, double cpu, double read, double write, int64_t lcpu, int64_t lread, int64_t lwrite) {
  VexHistoryRow r;
  r.ts = ts;
  r.uid = 1001;
  r.sum_cpu = cpu;
  r.sum_read = read;
  r.sum_write = write;
  r.limit_cpu_on_period_end = lcpu;
  r.limit_read_on_period_end = lread;
  r.limit_write_on_period_end = lwrite;
  return r;
}

// Two hours of rows stamped 17 seconds into their minutes: CPU wandering
// under a limit of 50, one read of 1536 bytes, writes of a few MB.
std::vector<VexHistoryRow> busy_rows() {
  std::vector<VexHistoryRow> rows;
  // (i * 7) % 23 stays within 0 to 22, so CPU runs between 10 and 32 and starts at 10; writes
  // cycle through 1, 2, 3 and 4 MB. Later tests rely on these first values and on the single read
  // falling in minute 4.
  for (int i = 0; i < 120; ++i)
    rows.push_back(row(kBusyDayStart + 60 * i + 17, 10 + (i * 7) % 23, i == 4 ? 1536 : 0,
                       1048576.0 * (1 + i % 4), 50, 0, 8 * 1048576));
  return rows;
}

// The height is that of one panel, not of the image: three panels of 120 plus 120 for the rest
// make the 480 the SVG tests expect.
ChartOptions options(int64_t from, int64_t to) {
  ChartOptions o;
  o.width = 550;
  o.height = 120;
  o.from = from;
  o.to = to;
  return o;
}

// Matches do not overlap, as the search goes on behind each one. The searched text must not be
// empty: the position would then stay where it is and the loop would not end.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Returns the hover texts in document order and still escaped. Stopping at the next angle bracket
// is enough because one inside a title is written as an entity.
std::vector<std::string> hover_titles(const std::string& svg) {
  std::vector<std::string> out;
  const std::regex title("<title>([^<]*)</title>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Matching the quarter turn picks the time labels out from the chart's other texts. Both
// coordinates must be whole numbers, which is how the overlay writes them.
std::vector<double> label_xs(const std::string& svg) {
  std::vector<double> out;
  const std::regex label("<text x=\"(-?\\d+)\" y=\"(-?\\d+)\" transform=\"rotate\\(90,");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

// A grid point stands in the middle of each minute, from the minute of the range's start up to its
// end, so 180 s give points at 30, 90 and 150. A row fills the point of its own minute whatever
// its second; a minute without a row has usage 0.
TEST(MinuteSeries, GridPlacementAndCarriedLimit) {
  const int64_t t0 = kBusyDayStart;
  struct Case {
    const char* name;
    std::vector<VexHistoryRow> rows;
    int64_t from, to;
    // Parallel lists with one entry for each grid point.
    std::vector<double> x, usage, limit;
  };
  // A minute without a row shows a carried limit, which starts with the first row's limit in these
  // cases and then follows the last positive one. A single row in the second minute with limit 9
  // therefore gives 9, 9, 9. Limits 7 and 0 give 7, 0, 7: the 0 shows in its own minute but is not
  // carried on. A row behind the grid leaves the carry alone, hence 6 and not 4.
  const Case cases[] = {
      {"no rows", {}, t0, t0 + 180, {t0 + 30.0, t0 + 90.0, t0 + 150.0}, {0, 0, 0}, {0, 0, 0}},
      {"a row 17 s into its minute shows in that minute",
       {row(t0 + 60 + 17, 4, 0, 0, 9, 0, 0)}, t0, t0 + 180,
       {t0 + 30.0, t0 + 90.0, t0 + 150.0}, {0, 4, 0}, {9, 9, 9}},
      {"of two rows in one minute the later wins",
       {row(t0 + 5, 1, 0, 0, 3, 0, 0), row(t0 + 40, 2, 0, 0, 5, 0, 0)}, t0, t0 + 120,
       {t0 + 30.0, t0 + 90.0}, {2, 0}, {5, 5}},
      {"a limit that drops to 0 is drawn as 0, then the last positive one returns",
       {row(t0, 1, 0, 0, 7, 0, 0), row(t0 + 60, 1, 0, 0, 0, 0, 0)}, t0, t0 + 180,
       {t0 + 30.0, t0 + 90.0, t0 + 150.0}, {1, 1, 0}, {7, 0, 7}},
      {"the grid starts at the minute of from; 30 s past puts the first middle on from",
       {}, t0 + 30, t0 + 100, {t0 + 30.0, t0 + 90.0}, {0, 0}, {0, 0}},
      {"a range that ends before the first point has none", {}, t0 + 59, t0, {}, {}, {}},
      {"stamps at the ends of the 64-bit range are outside the grid",
       {row(INT64_MIN, 8, 0, 0, 3, 0, 0), row(INT64_MAX, 8, 0, 0, 4, 0, 0)}, t0, t0 + 60,
       {t0 + 30.0}, {0}, {3}},
      {"rows outside the grid are not drawn, their limit still starts the carry",
       {row(t0 - 600, 8, 0, 0, 6, 0, 0), row(t0 + 600, 8, 0, 0, 4, 0, 0)}, t0, t0 + 60,
       {t0 + 30.0}, {0}, {6}},
  };
  for (const Case& c : cases) {
    const MinuteSeries s = minute_series(c.rows, VexResource::Cpu, c.from, c.to);
    EXPECT_EQ(s.x, c.x) << c.name;
    EXPECT_EQ(s.usage, c.usage) << c.name;
    EXPECT_EQ(s.limit, c.limit) << c.name;
  }
  // Each resource reads its own fields.
  const std::vector<VexHistoryRow> one = {row(t0, 1, 2, 3, 4, 5, 6)};
  // The six fields hold six different numbers, so reading a wrong field shows up as a wrong value.
  EXPECT_EQ(minute_series(one, VexResource::Read, t0, t0 + 60).usage, std::vector<double>{2});
  EXPECT_EQ(minute_series(one, VexResource::Read, t0, t0 + 60).limit, std::vector<double>{5});
  EXPECT_EQ(minute_series(one, VexResource::Write, t0, t0 + 60).usage, std::vector<double>{3});
  EXPECT_EQ(minute_series(one, VexResource::Write, t0, t0 + 60).limit, std::vector<double>{6});
  // At most 1,000,000 points, whatever the range.
  EXPECT_EQ(minute_series({}, VexResource::Cpu, 0, int64_t{60} * 2000000).x.size(), 1000000u);
}

TEST(VexPanels, UnitsAndCpuNormalisation) {
  struct UnitCase {
    VexResource resource;
    double largest;
    const char* unit;
    double divisor;
  };
  const double tb = 1099511627776.0;
  // Byte units change exactly at each power of 1024: 1023 is still B and 1048575 still KB, while
  // 1048576 is MB. CPU ignores the size, so even 5e12 keeps the percent sign and divisor 1.
  const UnitCase units[] = {
      {VexResource::Cpu, 5e12, "%", 1},          {VexResource::Read, 1023, "B", 1},
      {VexResource::Read, 1024, "KB", 1024},     {VexResource::Write, 1048575, "KB", 1024},
      {VexResource::Write, 1048576, "MB", 1048576}, {VexResource::Read, 1073741824, "GB", 1073741824},
      {VexResource::Read, tb, "TB", tb},          {VexResource::Read, 0, "B", 1},
  };
  for (const UnitCase& c : units) {
    EXPECT_EQ(vex_unit_scale(c.resource, c.largest), (UnitScale{c.unit, c.divisor})) << c.largest;
  }

  const int64_t t0 = kBusyDayStart;
  // Three minutes, three situations: usage with a limit, usage whose limit is 0, and no row at
  // all.
  const std::vector<VexHistoryRow> rows = {row(t0, 20, 0, 0, 40, 0, 0), row(t0 + 60, 30, 0, 0, 0, 0, 0)};
  struct StyleCase {
    ChartStyle style;
    bool normalized;
    std::vector<double> usage, limit;
  };
  // Normalising takes both the user style and the flag. Then 20 of a limit of 40 becomes 50 and
  // the limit is 100 in each minute; the 30 has a limit of 0 to divide by and stays as it is. With
  // either one missing the raw values remain, and the third minute carries the 40.
  const StyleCase styles[] = {
      {ChartStyle::user, true, {50, 30, 0}, {100, 100, 100}},
      {ChartStyle::user, false, {20, 30, 0}, {40, 0, 40}},
      {ChartStyle::admin, true, {20, 30, 0}, {40, 0, 40}},
  };
  for (const StyleCase& c : styles) {
    ChartOptions o = options(t0, t0 + 180);
    o.style = c.style;
    o.normalized_user_cpu = c.normalized;
    const VexPanel p = prepare_vex_panel(rows, VexResource::Cpu, o);
    EXPECT_EQ(p.title, "CPU Usage");
    EXPECT_EQ(p.usage, c.usage) << c.normalized;
    EXPECT_EQ(p.limit, c.limit) << c.normalized;
    EXPECT_EQ(p.unit.suffix, "%");
  }
  // Only the CPU panel is normalised.
  ChartOptions o = options(t0, t0 + 60);
  o.style = ChartStyle::user;
  o.normalized_user_cpu = true;
  // Under the same options a CPU limit would read 100; the read limit keeps its 4096 bytes.
  EXPECT_EQ(prepare_vex_panel({row(t0, 0, 2048, 0, 0, 4096, 0)}, VexResource::Read, o).limit,
            std::vector<double>{4096});
}

// The zone is held by a member, so it is in force before SetUp runs and lasts until the fixture is
// destroyed, around the whole test body.
class VexSvg : public ::testing::Test {
 protected:
  void SetUp() override { tessorim::testing::pin_dejavu_fonts(); }
  tessorim::testing::ScopedTimeZone utc_{"UTC"};
};

TEST_F(VexSvg, NoRowsDrawsThreeEmptyPanels) {
  auto svg = render_vex_svg_chart({}, options(kBusyDayStart, kBusyDayStart + 3600));
  ASSERT_TRUE(svg.ok()) << svg.error().text();
  const std::string& s = svg.value();
  EXPECT_NE(s.find("width=\"550\" height=\"480\""), std::string::npos) << s.substr(0, 200);
  for (const char* title : {">CPU Usage<", ">Read Usage<", ">Write Usage<"})
    EXPECT_EQ(count_of(s, title), 1u) << title;
  EXPECT_EQ(count_of(s, ">No activity<"), 3u);
  // The bracket before the word matters: in a panel title such as CPU Usage a space stands there,
  // so titles are not counted and the three legend entries remain.
  EXPECT_EQ(count_of(s, ">Usage<"), 3u);
  // No row, no limit: none drawn, none listed.
  EXPECT_EQ(count_of(s, ">Limit<"), 0u);
  // With no activity in any panel there are no hover rectangles and so no hover titles, and the
  // time labels are left out as well.
  EXPECT_EQ(count_of(s, "fill=\"transparent\""), 0u);
  EXPECT_EQ(count_of(s, "<title>"), 0u);
  EXPECT_EQ(count_of(s, "rotate(90"), 0u);
  EXPECT_EQ(count_of(s, "<polyline"), 0u);
}

// An idle panel draws and lists its limit when its rows carry one: here
// only the CPU limit is set.
TEST_F(VexSvg, AnIdlePanelDrawsTheLimitItsRowsCarry) {
  std::vector<VexHistoryRow> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(row(kBusyDayStart + 60 * i, 0, 0, 0, 50, 0, 0));
  auto svg = render_vex_svg_chart(rows, options(kBusyDayStart, kBusyDayStart + 3600));
  ASSERT_TRUE(svg.ok()) << svg.error().text();
  EXPECT_EQ(count_of(*svg, ">No activity<"), 3u);
  // The read and write rows carry a limit of 0, which does not count as one here, so only one of
  // the three idle panels lists and draws a limit.
  EXPECT_EQ(count_of(*svg, ">Limit<"), 1u);
  EXPECT_EQ(count_of(*svg, "stroke=\"#FF0000\""), 1u);
}

TEST_F(VexSvg, LinesHoverTitlesAndTimeLabels) {
  const int64_t from = kBusyDayStart, to = kBusyDayStart + 7200;
  auto svg = render_vex_svg_chart(busy_rows(), options(from, to));
  ASSERT_TRUE(svg.ok()) << svg.error().text();
  const std::string& s = svg.value();
  EXPECT_EQ(count_of(s, ">No activity<"), 0u);
  EXPECT_EQ(count_of(s, "stroke=\"#0000FF\""), 3u);  // the usage line of each panel
  // The read limit is 0 in each row and its line is still drawn: in a panel with activity a limit
  // of 0 is a line like the others, unlike in an idle panel.
  EXPECT_EQ(count_of(s, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#FF0000\""), 3u);
  // The limit line has this colour only until the overlay step rewrites it to #FF0000, so none of
  // it may reach the final text.
  EXPECT_EQ(count_of(s, "#FE0000"), 0u);
  EXPECT_NE(s.find("stroke=\"#C8C8C8\" stroke-width=\"1\" stroke-dasharray=\"1,2\""), std::string::npos);
  EXPECT_EQ(count_of(s, "stroke=\"#C8C8C8\" stroke-width=\"1\"\""), 0u);

  // The unit follows the number directly: a percent sign in the CPU panel, a byte unit in the
  // other two. The pattern is anchored at both ends and allows no minus sign.
  const std::regex form(R"(^[A-Z][a-z]{2}-\d\d \d\d:\d\d[AP]M, [\d.]+(%|B|KB|MB|GB|TB)$)");
  const std::vector<std::string> titles = hover_titles(s);
  // 120 minutes have to share 69 columns; 120 / 69 rounds up to 2, so minutes 0, 2, 4 and so on
  // get a cell. The read in minute 4 is among them, while one in an odd minute would have no title
  // to find.
  ASSERT_EQ(titles.size(), 3u * 60);  // every second minute of each panel
  for (const std::string& t : titles) EXPECT_TRUE(std::regex_match(t, form)) << t;
  // The read panel's unit comes from its one read of 1536 bytes.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:04AM, 1.5KB"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:00AM, 10%"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:00AM, 1MB"), titles.end());

  // Nine labels under the plotting area, from its left edge to its right.
  const std::vector<double> xs = label_xs(s);
  // The three panels share one row of time labels. At a width of 550 the margins of 105 and 100
  // put the outer ones at 105 and 450.
  ASSERT_EQ(xs.size(), 9u);
  EXPECT_EQ(xs.front(), 105);
  EXPECT_EQ(xs.back(), 450);
  EXPECT_NE(s.find("y=\"400\" transform=\"rotate(90,105,400)\""), std::string::npos);
}

TEST_F(VexSvg, UserStyleDrawsTheCpuLimitAtOneHundred) {
  ChartOptions o = options(kBusyDayStart, kBusyDayStart + 7200);
  o.style = ChartStyle::user;
  o.normalized_user_cpu = true;
  auto svg = render_vex_svg_chart(busy_rows(), o);
  ASSERT_TRUE(svg.ok());
  // Usage 10 of a limit of 50 reads 20 %, and the y axis reaches 110 %.
  const std::vector<std::string> titles = hover_titles(svg.value());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:00AM, 20%"), titles.end());
  EXPECT_NE(svg.value().find(">100%<"), std::string::npos);
  const VexPanel cpu = prepare_vex_panel(busy_rows(), VexResource::Cpu, o);
  // The SVG holds the limit as line coordinates, not as numbers, so its value in each minute is
  // checked on the prepared panel.
  EXPECT_TRUE(std::all_of(cpu.limit.begin(), cpu.limit.end(), [](double v) { return v == 100; }));
}

TEST_F(VexSvg, HoverCellsStayInsideTheRange) {
  const int64_t t0 = kBusyDayStart;
  // Stamped at 20 s and 60 s, these rows belong to minutes 0 and 1 and are drawn at the middles,
  // 30 s and 90 s.
  const std::vector<VexHistoryRow> rows = {row(t0 + 20, 5, 0, 0, 10, 0, 0), row(t0 + 60, 6, 0, 0, 10, 0, 0)};
  struct Case {
    int64_t from;
    bool first_minute_cell;
  };
  // Both ranges start in minute 0, so in both the first grid point is at 30 s. A range from 30 s
  // has that point on its edge and makes a cell; one from 45 s has it before the start and makes
  // none. The point at 90 s is inside either way.
  for (const Case& c : {Case{t0 + 30, true}, Case{t0 + 45, false}}) {
    auto svg = render_vex_svg_chart(rows, options(c.from, t0 + 600));
    ASSERT_TRUE(svg.ok());
    const std::vector<std::string> titles = hover_titles(svg.value());
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Jan-05 12:00AM, 5%") != titles.end(), c.first_minute_cell)
        << c.from - t0;
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:01AM, 6%"), titles.end());
  }
  // Too narrow a plotting area: the lines are drawn, no cell is made.
  ChartOptions narrow = options(t0, t0 + 600);
  // 205 is exactly the two side margins, 105 and 100, which leaves a plotting width of 0.
  narrow.width = 205;
  auto svg = render_vex_svg_chart(rows, narrow);
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(count_of(svg.value(), "<title>"), 0u);
  EXPECT_GT(count_of(svg.value(), "<polyline"), 0u);
}

TEST_F(VexSvg, ActivityThresholdAndCanvasErrors) {
  const int64_t t0 = kBusyDayStart;
  struct Case {
    double cpu;
    size_t no_activity;
  };
  // Activity begins strictly above 1e-12, so the bound itself is still idle. Past it only the CPU
  // panel changes, and the count drops from 3 to 2.
  for (const Case& c : {Case{1e-12, 3}, Case{1.1e-12, 2}}) {
    auto svg = render_vex_svg_chart({row(t0, c.cpu, 0, 0, 1, 0, 0)}, options(t0, t0 + 600));
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(count_of(svg.value(), ">No activity<"), c.no_activity) << c.cpu;
  }
  struct ErrorCase {
    uint32_t width, height;
    const char* text;
  };
  // The messages give the size of the whole image: 3 * 120 + 120 = 480 and 3 * 300 + 120 = 1020.
  // At 4 bytes a pixel, 100000 * 1020 takes 408,000,000 bytes, which is 389 MiB and above the
  // maximum.
  const ErrorCase errors[] = {
      {0, 120, "chart dimensions must be non-zero (got 0x480)"},
      {100000, 300, "chart dimensions 100000x1020 would allocate 389 MiB (max 256 MiB); reduce width/height"},
  };
  for (const ErrorCase& c : errors) {
    ChartOptions o = options(t0, t0 + 600);
    o.width = c.width;
    o.height = c.height;
    // No rows are passed, so the size is checked even when there is no activity to draw.
    auto svg = render_vex_svg_chart({}, o);
    ASSERT_FALSE(svg.ok()) << c.width;
    EXPECT_EQ(svg.error().kind(), ErrorKind::Chart);
    EXPECT_EQ(svg.error().text(), c.text);
  }
}

TEST_F(VexSvg, PngMatchesRsvgConvert) {
  auto svg = render_vex_svg_chart(busy_rows(), options(kBusyDayStart, kBusyDayStart + 7200));
  ASSERT_TRUE(svg.ok());
  auto png = svg_to_png(svg.value());
  ASSERT_TRUE(png.ok()) << png.error().message;
  auto ours = tessorim::testing::read_png(tessorim::testing::chart_scratch().write("vex.png", png.value()));
  // Both images come from the same SVG text, so chart layout cannot make them differ; only the
  // rasterising can.
  auto theirs = tessorim::testing::rasterise_svg(svg.value(), "vex-theirs");
  ASSERT_TRUE(ours && theirs);
  ASSERT_EQ(ours->width, 550u);
  ASSERT_EQ(ours->height, 480u);
  ASSERT_EQ(theirs->width, 550u);
  size_t differing = 0;
  // Three bytes make one pixel, so i steps from pixel to pixel and k through its channels.
  for (size_t i = 0; i < ours->rgb.size(); i += 3) {
    bool far = false;
    // One channel more than 24 off is enough to count the pixel; smaller shifts, as antialiased
    // edges produce them, pass.
    for (size_t k = 0; k < 3; ++k) far = far || std::abs(int(ours->rgb[i + k]) - int(theirs->rgb[i + k])) > 24;
    differing += far ? 1 : 0;
  }
  // The image has 264000 pixels, so fewer than 528 of them may differ.
  EXPECT_LT(static_cast<double>(differing) / (550.0 * 480.0), 0.002);
}

class VexHtml : public ::testing::Test {
 protected:
  tessorim::testing::ScopedTimeZone utc_{"UTC"};
  // Parses the option text of panel i, counted from 0 in page order. Text that is not valid JSON
  // makes parse throw, which fails the test.
  static nlohmann::json panel_json(const std::string& page, int i) {
    return nlohmann::json::parse(tessorim::testing::panel_option_text(page, i));
  }
};

TEST_F(VexHtml, PageTextsAndPanels) {
  ChartOptions o = options(kBusyDayStart, kBusyDayStart + 7200);
  // Each of the five characters that HTML treats specially is in this title, and it has to be
  // escaped in the page title and in the heading alike. The apostrophe becomes a numeric entity
  // here, where the SVG hover titles use the named one.
  o.title = "a<&>\"'";
  const std::string page = render_vex_html_chart(busy_rows(), o);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n"
                               "<title>a&lt;&amp;&gt;&quot;&#x27;</title>\n<script src=\"https://"));
  EXPECT_NE(page.find("<h1>a&lt;&amp;&gt;&quot;&#x27;</h1>\n<h3 "), std::string::npos);
  // A browser refuses a script that does not match the integrity hash, and for a script from
  // another origin it needs the crossorigin attribute to check it, so the two belong together.
  EXPECT_NE(page.find("\" integrity=\"" + std::string(chart_script_integrity) +
                      "\" crossorigin=\"anonymous\"></script>\n<style>\n"),
            std::string::npos);
  EXPECT_EQ(count_of(page, "echarts.init("), 3u);
  EXPECT_TRUE(page.ends_with("\n</script>\n</body>\n</html>"));
  EXPECT_EQ(page.find("No activity"), std::string::npos);
  for (const char* heading : {">CPU Usage</h3>\n<div id=\"chart_0\" style=\"width:100%;height:350px;\"></div>\n",
                              ">Read Usage</h3>\n<div id=\"chart_1\"", ">Write Usage</h3>\n<div id=\"chart_2\""})
    EXPECT_NE(page.find(heading), std::string::npos) << heading;

  const nlohmann::json cpu = panel_json(page, 0), read = panel_json(page, 1), write = panel_json(page, 2);
  EXPECT_EQ(cpu["yAxis"]["axisLabel"]["formatter"], "{value}%");
  EXPECT_EQ(read["yAxis"]["axisLabel"]["formatter"], "{value}KB");
  EXPECT_EQ(write["yAxis"]["axisLabel"]["formatter"], "{value}MB");
  // Minute 4 has its middle at 4 * 60 + 30 = 270 s. Times go out in milliseconds and values
  // already divided by the unit, 1536 / 1024 = 1.5.
  EXPECT_EQ(read["series"][0]["data"][4], (nlohmann::json{(kBusyDayStart + 270) * 1000, 1.5}));
  EXPECT_EQ(read["xAxis"]["type"], "time");
  EXPECT_EQ(read["series"][0]["data"].size(), 120u);  // two hours: every minute is drawn
  EXPECT_EQ(cpu["series"][1]["data"][0][1], 50.0);
  EXPECT_EQ(cpu["series"][0]["lineStyle"]["color"], "#0000ff");
  EXPECT_EQ(cpu["series"][1]["lineStyle"]["color"], "#ff0000");
  EXPECT_EQ(cpu["legend"]["data"], (nlohmann::json{"Usage", "Limit"}));

  // The user view with normalisation: the CPU limit is 100 throughout.
  o.style = ChartStyle::user;
  o.normalized_user_cpu = true;
  const nlohmann::json user_cpu = panel_json(render_vex_html_chart(busy_rows(), o), 0);
  // Series 0 is the usage and series 1 the limit; each entry is a pair of time and value, so index
  // 1 is the value.
  for (const auto& v : user_cpu["series"][1]["data"]) EXPECT_EQ(v[1], 100.0);
  EXPECT_EQ(user_cpu["yAxis"]["axisLabel"]["formatter"], "{value}%");

  // A range that ends before its first grid point: empty data, the panel
  // heading and chart element stay.
  const std::string empty = render_vex_html_chart({}, options(kBusyDayStart + 59, kBusyDayStart));
  // Three panels with a usage and a limit series each make six empty arrays.
  EXPECT_EQ(count_of(empty, "\"data\":[]"), 6u);
  EXPECT_EQ(count_of(empty, "<div id=\"chart_"), 3u);
}

TEST_F(VexHtml, OptionTextExactly) {
  // Values are divided by 1024 and rounded to three decimals: 1.23456 gives 1.235, 0.0004 gives
  // 0.0, and the tie -0.0005 goes away from zero to -0.001. JSON has no NaN, so that limit becomes
  // null and leaves a gap in the line.
  const PanelOption option = build_vex_panel_option(
      "Read Usage", {kBusyDayStart + 30.0, kBusyDayStart + 90.0, kBusyDayStart + 150.0},
      {1.23456 * 1024, 0.0004 * 1024, -0.0005 * 1024}, {2048, 12 * 1024, std::nan("")}, UnitScale{"KB", 1024},
      vex_series_styles(), HtmlAxis{{kBusyDayStart, kBusyDayStart + 180, 345}, false});
  EXPECT_EQ(option.first, "Read Usage");
  // Where the limit rises from 2 to 12, the old value is written once more at the new time, so two
  // entries share 1704412890000 and the line climbs straight up instead of slanting over a minute.
  // The null gets no such extra entry. Keys stand in alphabetical order, which keeps an exact
  // comparison possible, and the axis ends are the range in milliseconds.
  EXPECT_EQ(option.second,
            "{\"dataZoom\":[{\"end\":100,\"start\":0,\"type\":\"inside\"},{\"bottom\":10,\"end\":100,\"height\":2"
            "4,\"start\":0,\"type\":\"slider\"}],\"grid\":{\"bottom\":80,\"left\":\"12%\",\"right\":\"12%\",\"top"
            "\":\"20%\"},\"legend\":{\"data\":[\"Usage\",\"Limit\"],\"top\":5},\"series\":[{\"areaStyle\":{\"colo"
            "r\":\"#0000ff\",\"opacity\":0.3},\"data\":[[1704412830000,1.235],[1704412890000,0.0],[1704412950000,"
            "-0.001]],\"itemStyle\":{\"color\":\"#0000ff\"},\"lineStyle\":{\"color\":\"#0000ff\",\"width\":2},\"n"
            "ame\":\"Usage\",\"smooth\":true,\"symbol\":\"none\",\"type\":\"line\"},{\"data\":[[1704412830000,2.0"
            "],[1704412890000,2.0],[1704412890000,12.0],[1704412950000,null]],\"itemStyle\":{\"color\":\"#ff0000"
            "\"},\"lineStyle\":{\"color\":\"#ff0000\",\"type\":\"dashed\",\"width\":1},\"name\":\"Limit\",\"smoot"
            "h\":false,\"symbol\":\"none\",\"type\":\"line\"}],\"tooltip\":{\"axisPointer\":{\"type\":\"cross\"},"
            "\"trigger\":\"axis\"},\"useUTC\":true,\"xAxis\":{\"axisLabel\":{\"fontSize\":9,\"formatter\":\"{MM}/"
            "{dd} {HH}:{mm}\",\"hideOverlap\":true},\"max\":1704412980000,\"min\":1704412800000,\"type\":\"time\""
            "},\"yAxis\":{\"axisLabel\":{\"formatter\":\"{value}KB\"},\"type\":\"value\"}}");
  // A unit whose divisor is 0 divides by 1; "</" cannot end the script.
  const PanelOption odd = build_vex_panel_option("x", {0}, {3}, {0}, UnitScale{"</script>", 0}, vex_series_styles(),
                                                 HtmlAxis{});
  EXPECT_NE(odd.second.find("\"data\":[[0,3.0]]"), std::string::npos);
  // In JSON an escaped slash means the same as a plain one, so the parsed label is unchanged,
  // while the HTML parser finds no closing tag inside the script.
  EXPECT_NE(odd.second.find("{value}<\\/script>"), std::string::npos);
}

}  // namespace
}  // namespace tessorim::chart
