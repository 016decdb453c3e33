// The SVG chart as a whole: the document, its panels and overlay, the
// picture rsvg-convert draws of it, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "chart/chart_output.hpp"
#include "chart/svg_chart.hpp"
#include "tests/support/chart_fixtures.hpp"

namespace tessorim::chart {
namespace {

using tessorim::testing::kBusyDayStart;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The elements (one a line) that contain `what`.
std::vector<std::string> lines_with(const std::string& svg, const std::string& what) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < svg.size()) {
    size_t end = svg.find('\n', start);
    if (end == std::string::npos) end = svg.size();
    const std::string line = svg.substr(start, end - start);
    if (line.find(what) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

size_t polyline_points(const std::string& element) {
  const size_t at = element.find("points=\"");
  if (at == std::string::npos) return 0;
  const size_t end = element.find('"', at + 8);
  const std::string list = element.substr(at + 8, end - at - 8);
  return static_cast<size_t>(std::count(list.begin(), list.end(), ' ')) + (list.empty() ? 0 : 1);
}

// The vertices of a polyline, in document pixels.
std::vector<Point> polyline_vertices(const std::string& element) {
  std::vector<Point> out;
  const size_t at = element.find("points=\"");
  if (at == std::string::npos) return out;
  std::istringstream list(element.substr(at + 8, element.find('"', at + 8) - at - 8));
  Point p;
  char comma = 0;
  while (list >> p.x >> comma >> p.y) out.push_back(p);
  return out;
}

class SvgChart : public ::testing::Test {
 protected:
  void SetUp() override { tessorim::testing::pin_dejavu_fonts(); }
  tessorim::testing::ScopedTimeZone utc_{"UTC"};

  static ChartOptions day_options() {
    ChartOptions o;
    o.width = 550;
    o.height = 120;
    o.from = kBusyDayStart;
    o.to = kBusyDayStart + 86400;
    o.fault_style = FaultStyle::overlay;
    return o;
  }

  static std::string render(const std::vector<HistoryRow>& rows, const ChartOptions& o,
                            const std::vector<VexHistoryRow>& vex = {}) {
    auto svg = render_svg_chart(rows, vex, o);
    EXPECT_TRUE(svg.ok()) << (svg.ok() ? "" : svg.error().text());
    return svg.ok() ? *svg : std::string();
  }
};

TEST_F(SvgChart, NoRowsGivesCpuAndFaultsWithTheirMessages) {
  const std::string svg = render({}, day_options());
  EXPECT_NE(svg.find("width=\"550\" height=\"350\""), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 550 350\""), std::string::npos);
  for (const char* text : {">CPU Usage<", ">Faults<", ">Average<", ">No activity<", ">No Faults<"}) {
    EXPECT_EQ(count_of(svg, text), 1u) << text;
  }
  // No row carries a limit: none is drawn, none listed.
  EXPECT_EQ(count_of(svg, ">Limit<"), 0u);
  EXPECT_EQ(count_of(svg, ">database<"), 0u);
  EXPECT_EQ(count_of(svg, "Virtual Memory"), 0u);
  EXPECT_EQ(count_of(svg, "rotate(90,"), 0u);
  EXPECT_EQ(count_of(svg, "pointer-events=\"all\""), 0u);
  EXPECT_EQ(count_of(svg, "</svg>"), 1u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  // The grid is there and dotted, with the first panel's plotting area
  // from x 105 to 450 and y 30 to 125.
  EXPECT_GT(count_of(svg, "stroke=\"#C8C8C8\" stroke-width=\"1\" stroke-dasharray=\"1,2\""), 10u);
  EXPECT_NE(svg.find("x1=\"105\" y1=\"30\" x2=\"105\" y2=\"125\""), std::string::npos);
  EXPECT_NE(svg.find("x1=\"450\" y1=\"30\" x2=\"450\" y2=\"125\""), std::string::npos);
  // With a note the empty database series still earns its legend entry.
  ChartOptions noted = day_options();
  noted.db_usage_mode = "all";
  EXPECT_EQ(count_of(render({}, noted), ">database<"), 1u);
}

TEST_F(SvgChart, BusyDayHasItsLabelsRectanglesAndColours) {
  const std::string svg = render(tessorim::testing::busy_day_rows(), day_options());
  // CPU, VMem, PMem, IO, IOPS, EP, Nproc and Faults: 8 * 120 + 70 + 100.
  EXPECT_NE(svg.find("width=\"550\" height=\"1130\""), std::string::npos);
  const auto labels = lines_with(svg, "rotate(90,");
  ASSERT_EQ(labels.size(), 9u);
  const int xs[] = {105, 148, 191, 234, 278, 321, 364, 407, 450};
  // bottom = T(7) + h = 10 + 7 * 130 + 120.
  for (size_t k = 0; k < 9; ++k) {
    const std::string at = "x=\"" + std::to_string(xs[k]) + "\" y=\"1050\"";
    EXPECT_NE(labels[k].find(at), std::string::npos) << labels[k];
  }
  EXPECT_NE(labels[0].find(">Jan-05 12:00AM</text>"), std::string::npos);
  EXPECT_NE(labels[4].find(">Jan-05 12:00PM</text>"), std::string::npos);
  EXPECT_NE(labels[8].find(">Jan-06 12:00AM</text>"), std::string::npos);

  // Six usage panels with activity (entry processes stay idle).
  const auto rects = lines_with(svg, "pointer-events=\"all\"");
  EXPECT_EQ(rects.size(), 6u * 69);
  EXPECT_EQ(count_of(svg, "width=\"5.0\" height=\"95.0\""), 6u * 68);  // all but the one cut at the left edge
  EXPECT_NE(svg.find("<title>Jan-05 12:00AM, 12.5%</title>"), std::string::npos);
  EXPECT_EQ(count_of(svg, "No activity"), 1u);

  EXPECT_EQ(count_of(svg, "#FE0000"), 0u);
  // Every panel's limit, the idle one's too: its rows carry a limit of 20.
  EXPECT_EQ(lines_with(svg, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#FF0000\"").size(), 7u);
  const auto grid = lines_with(svg, "stroke=\"#C8C8C8\"");
  ASSERT_FALSE(grid.empty());
  for (const auto& line : grid) EXPECT_NE(line.find("stroke-dasharray=\"1,2\""), std::string::npos) << line;
  EXPECT_EQ(lines_with(svg, "stroke-dasharray").size(), grid.size());
  // Colours are upper-case hex.
  EXPECT_FALSE(std::regex_search(svg, std::regex("(stroke|fill)=\"#[0-9A-F]*[a-f]")));

  // The Faults panel draws only the CPU and IO lines, in their colours;
  // its legend lists all seven.
  EXPECT_EQ(lines_with(svg, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#8DB600\"").size(), 1u);
  EXPECT_EQ(lines_with(svg, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#9966CC\"").size(), 1u);
  for (const char* colour : {"#00DDFF", "#007FFF"}) {
    EXPECT_EQ(lines_with(svg, std::string("stroke=\"") + colour).size(), 0u) << colour;
    EXPECT_EQ(lines_with(svg, std::string("fill=\"") + colour).size(), 1u) << colour;
  }
  // Fault overlays on the CPU and IO panels, each with its axis line.
  EXPECT_EQ(lines_with(svg, "stroke=\"#00BFBF\"").size(), 4u);
  EXPECT_EQ(count_of(svg, ">Faults<"), 3u);  // the panel title and two legend entries
}

bool near(const uint8_t* px, int r, int g, int b, int tolerance) {
  return std::abs(px[0] - r) <= tolerance && std::abs(px[1] - g) <= tolerance && std::abs(px[2] - b) <= tolerance;
}

// Pixels of a colour inside a rectangle of the picture.
size_t pixels_like(const tessorim::testing::Picture& pic, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                   int r, int g, int b, int tolerance = 40) {
  size_t n = 0;
  for (uint32_t y = y0; y < y1 && y < pic.height; ++y) {
    for (uint32_t x = x0; x < x1 && x < pic.width; ++x) n += near(pic.at(x, y), r, g, b, tolerance) ? 1 : 0;
  }
  return n;
}

TEST_F(SvgChart, BusyDayRasterisesIntoARealPicture) {
  const std::string svg = render(tessorim::testing::busy_day_rows(), day_options());
  const auto pic = tessorim::testing::rasterise_svg(svg, "busy-day");
  ASSERT_TRUE(pic.has_value()) << "rsvg-convert could not draw the chart";
  ASSERT_EQ(pic->width, 550u);
  ASSERT_EQ(pic->height, 1130u);
  // CPU panel (top 10): the plotting area y 30..125; average green, limit
  // red near its top (100 % of 110 %), the title dark at (70, 12).
  EXPECT_GT(pixels_like(*pic, 106, 30, 450, 125, 0, 128, 0), 300u);
  EXPECT_GT(pixels_like(*pic, 106, 30, 450, 45, 255, 0, 0), 200u);
  EXPECT_GT(pixels_like(*pic, 70, 12, 160, 27, 0, 0, 0, 90), 40u);
  // No green where no panel draws: the space right of the legends.
  EXPECT_EQ(pixels_like(*pic, 520, 0, 550, 1130, 0, 128, 0), 0u);
  // Entry processes (panel 5, top 660): idle, grey "No activity" at its centre.
  EXPECT_GT(pixels_like(*pic, 225, 710, 325, 730, 153, 153, 153, 30), 30u);
  EXPECT_EQ(pixels_like(*pic, 106, 680, 450, 775, 0, 128, 0, 20), 0u);
  // Time labels below the last panel (bottom 1050).
  EXPECT_GT(pixels_like(*pic, 95, 1055, 460, 1130, 80, 80, 80, 60), 100u);
}

TEST_F(SvgChart, DbUsageNotePerModeAndIgnoredFlag) {
  struct Case {
    const char* mode;
    bool ignored;
    const char* note;
  };
  const Case cases[] = {
      {"none", false, ""},
      {"none", true, ""},
      {"all", false, ". DB usage included"},
      {"all", true, ""},
      {"off", false, ". DB usage is not limited, nor accounted for"},
      {"abusers", false, ". DB usage included, only if restricted"},
      {"Abusers", false, ". DB usage is not accounted as part of ZEL"},
      {"", false, ". DB usage is not accounted as part of ZEL"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(db_usage_note(c.mode, c.ignored), c.note) << c.mode << c.ignored;

  // In the chart the note follows the CPU and IO titles only, and the
  // database line is capped at the average in mode "all".
  ChartOptions o = day_options();
  o.db_usage_mode = "all";
  auto rows = tessorim::testing::busy_day_rows();
  std::vector<VexHistoryRow> vex;
  for (int i = 0; i < 1440; ++i) vex.push_back({kBusyDayStart + i * 60, 1, 1000, 0, 0, 0, 0, 0, 0});
  const std::string svg = render(rows, o, vex);
  EXPECT_NE(svg.find(">CPU Usage. DB usage included<"), std::string::npos);
  EXPECT_NE(svg.find(">Input/Output Usage. DB usage included<"), std::string::npos);
  EXPECT_EQ(count_of(svg, "DB usage included"), 2u);
  EXPECT_EQ(count_of(svg, ">database<"), 2u);
  // CPU's and IO's (the vexator wrote nothing: a zero line).
  EXPECT_EQ(lines_with(svg, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#0000FF\"").size(), 2u);
  // Capped at the average, the CPU scale stays that of the average and limit.
  EXPECT_NE(svg.find(">100%<"), std::string::npos);
  o.db_usage_ignored = true;
  const std::string ignored = render(rows, o, vex);
  EXPECT_EQ(count_of(ignored, "DB usage"), 0u);
  EXPECT_EQ(count_of(ignored, ">database<"), 0u);
}

TEST_F(SvgChart, UserViewDrawsTheLargestCpuLimitAsOneHundredPercent) {
  tessorim::testing::ScopedTimeZone utc("UTC");
  std::vector<HistoryRow> rows(2);
  rows[0].time_bucket = kBusyDayStart;
  rows[0].aCPU = 1;
  rows[0].lCPU = 2;
  rows[1].time_bucket = kBusyDayStart + 60;
  rows[1].aCPU = 3;
  rows[1].lCPU = 4;
  ChartOptions o = day_options();
  o.style = ChartStyle::user;
  o.normalized_user_cpu = true;
  std::string svg = render(rows, o);
  EXPECT_NE(svg.find("<title>Jan-05 12:00AM, 25%</title>"), std::string::npos);  // 1 of a largest limit 4
  o.normalized_user_cpu = false;
  svg = render(rows, o);
  EXPECT_NE(svg.find("<title>Jan-05 12:00AM, 1%</title>"), std::string::npos);
  // A largest limit of 0 leaves the values as built.
  rows[0].lCPU = rows[1].lCPU = 0;
  o.normalized_user_cpu = true;
  svg = render(rows, o);
  EXPECT_NE(svg.find("<title>Jan-05 12:00AM, 1%</title>"), std::string::npos);
}

// The text elements drawn in the fault axis colour.
std::vector<std::string> fault_axis_labels(const std::string& svg) {
  std::vector<std::string> texts;
  for (const auto& line : lines_with(svg, "<text")) {
    if (line.find("fill=\"#00BFBF\"") == std::string::npos) continue;
    const size_t a = line.find('>') + 1;
    texts.push_back(line.substr(a, line.find('<', a) - a) + "@" +
                    line.substr(line.find("y=\"") + 3, line.find('"', line.find("y=\"") + 3) - line.find("y=\"") - 3));
  }
  return texts;
}

double label_y(const std::string& label) { return std::stod(label.substr(label.find('@') + 1)); }

TEST_F(SvgChart, FaultAxisLabelsStandAtTheCountsTheyRead) {
  std::vector<HistoryRow> rows(3);
  for (int i = 0; i < 3; ++i) {
    rows[i].time_bucket = kBusyDayStart + i * 60;
    rows[i].aCPU = 50;
    rows[i].lCPU = 100;
  }
  rows[1].CPUf = 4;
  const std::string svg = render(rows, day_options());
  auto labels = fault_axis_labels(svg);
  ASSERT_EQ(labels.size(), 3u) << svg;
  EXPECT_EQ(labels[0].substr(0, 2), "0@");
  EXPECT_EQ(labels[1].substr(0, 2), "2@");
  EXPECT_EQ(labels[2].substr(0, 2), "4@");
  // Bottom up, and 4 of an axis of 4.4 stands at 1/1.1 of the height, like
  // the line it names; 2 halfway between.
  const double y0 = label_y(labels[0]), y2 = label_y(labels[1]), y4 = label_y(labels[2]);
  EXPECT_GT(y0, y2);
  EXPECT_GT(y2, y4);
  EXPECT_NEAR((y0 - y4) / 95.0, 1 / 1.1, 0.02);
  EXPECT_NEAR(y0 - y2, y2 - y4, 0.2);
  // A polyline point of the overlay at count 4 lies at the same height
  // as the "4" label's line.
  const auto overlay = lines_with(svg, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#00BFBF\"");
  ASSERT_EQ(overlay.size(), 1u);
  // 125 - 95 / 1.1 = 38.64 in the CPU panel.
  EXPECT_NE(overlay[0].find(",38.6 "), std::string::npos) << overlay[0];

  // A largest count of 1: "0", "0", "1" would repeat; only 0 and 1 remain.
  rows[1].CPUf = 1;
  labels = fault_axis_labels(render(rows, day_options()));
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].substr(0, 2), "0@");
  EXPECT_EQ(labels[1].substr(0, 2), "1@");
}

TEST_F(SvgChart, SpikesOnlyWhereTheLimitIsAboveTheAverage) {
  struct Row {
    double average, limit, faults;
  };
  const Row data[] = {
      {50, 100, 2},   // spike
      {100, 100, 3},  // limit not above the average: none
      {0, 1e-13, 1},  // limit too small: none
      {10, 40, 0},    // no faults: none
      {20, 80, 1},    // spike
  };
  std::vector<HistoryRow> rows;
  for (size_t i = 0; i < std::size(data); ++i) {
    HistoryRow r;
    r.time_bucket = kBusyDayStart + static_cast<int64_t>(i) * 60;
    r.aIOPS = data[i].average;
    r.lIOPS = data[i].limit;
    r.IOPSf = data[i].faults;
    rows.push_back(r);
  }
  ChartOptions o = day_options();
  o.fault_style = FaultStyle::spikes;
  const std::string svg = render(rows, o);
  EXPECT_EQ(lines_with(svg, "<line opacity=\"1\" stroke=\"#00BFBF\" stroke-width=\"2\"").size(), 2u);
  EXPECT_EQ(lines_with(svg, "stroke=\"#00BFBF\" stroke-width=\"1\"").size(), 0u);  // no overlay, no axis
}

TEST_F(SvgChart, AnEmptyGridLeavesOnlyTheBackground) {
  ChartOptions o = day_options();
  o.to = o.from;
  const std::string svg = render(tessorim::testing::busy_day_rows(), o);
  EXPECT_EQ(count_of(svg, "<text"), 0u);
  EXPECT_EQ(count_of(svg, "<line"), 0u);
  EXPECT_EQ(count_of(svg, "<rect"), 1u);
}

TEST_F(SvgChart, ShortPanelsClampTheLegendSquaresIntoTheArea) {
  ChartOptions o = day_options();
  o.height = 50;
  const std::string svg = render({}, o);
  // Faults panel: top 70, v = (50 - 98) / 2 = -24: the first squares sit
  // at the panel's top edge, their texts above it.
  EXPECT_NE(svg.find("<rect x=\"458\" y=\"70\" width=\"10\" height=\"0\" fill=\"#8DB600\""), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"458\" y=\"70\" width=\"10\" height=\"0\" fill=\"#008000\""), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"458\" y=\"74\" width=\"10\" height=\"10\" fill=\"#00DDFF\""), std::string::npos);
}

TEST_F(SvgChart, YearOfRowsKeepsLinesShortButTheLimitSteps) {
  // 366 days at a minute; the limit changes every six hours.
  const int64_t from = 1704067200;  // 2024-01-01
  const size_t n = 366 * 1440;
  std::vector<HistoryRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    HistoryRow& r = rows[i];
    r.time_bucket = from + static_cast<int64_t>(i) * 60;
    r.aCPU = 20 + 15 * std::sin(static_cast<double>(i) / 97.0) + static_cast<double>(i % 13);
    r.lCPU = (i / 360) % 2 == 0 ? 80 : 90;
    r.CPUf = i % 1009 == 0 ? 2 : 0;
    r.aEP = static_cast<double>(i % 17);
    r.lEP = 20;
    r.EPf = i % 2003 == 0 ? 1 : 0;
  }
  ChartOptions o = day_options();
  o.from = from;
  o.to = from + static_cast<int64_t>(n) * 60;
  o.show_all = true;
  const std::string svg = render(rows, o);
  size_t limit_lines = 0;
  for (const auto& line : lines_with(svg, "<polyline")) {
    if (line.find("stroke=\"#FF0000\"") != std::string::npos) {
      ++limit_lines;
    } else {
      EXPECT_LE(polyline_points(line), 800u) << line.substr(0, 80);
    }
  }
  EXPECT_EQ(limit_lines, 2u);
  const auto limits = lines_with(svg, "<polyline fill=\"none\" opacity=\"1\" stroke=\"#FF0000\"");
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_GE(polyline_points(limits[0]), 2u * 1464);  // every step of the CPU limit is drawn
}

// A quiet year with thirteen short CPU peaks at 90 %: however few points
// the year's line keeps, each peak's pixel column keeps a vertex at 90 %.
TEST_F(SvgChart, EveryPeakOfAYearStaysOnTheLine) {
  using tessorim::testing::kQuietYearStart;
  ChartOptions o = day_options();
  o.from = kQuietYearStart;
  o.to = kQuietYearStart + tessorim::testing::kQuietYearDays * 86400;
  const std::string svg = render(tessorim::testing::quiet_year_rows(), o);
  std::vector<std::string> average;
  for (const auto& line : lines_with(svg, "<polyline")) {
    if (line.find("stroke=\"#008000\"") != std::string::npos) average.push_back(line);
  }
  ASSERT_EQ(average.size(), 1u);  // the CPU panel's; the other kinds are idle
  const std::vector<Point> vertices = polyline_vertices(average[0]);
  EXPECT_LE(vertices.size(), 800u);
  // The plotting area: x 105 to 450 (345 columns), y 30 to 125 for 0 to
  // 110 % (the limit of 100 and a tenth above it).
  const double pw = 345;
  const double y90 = 125 - 90.0 / 110.0 * 95;
  for (const int64_t peak : tessorim::testing::quiet_year_peaks()) {
    const double span = static_cast<double>(o.to - o.from);
    const double column = std::floor(static_cast<double>(peak + 30 - o.from) / span * pw);
    const bool held = std::any_of(vertices.begin(), vertices.end(), [&](const Point& v) {
      return v.x >= 105 + column - 0.05 && v.x <= 106 + column + 0.05 && std::fabs(v.y - y90) < 0.15;
    });
    EXPECT_TRUE(held) << "the peak at " << peak << " (column " << column << ") is not on the line";
  }
}

// An idle panel draws and lists its limit only when its rows carry one.
TEST_F(SvgChart, AnIdlePanelListsTheLimitOnlyWhenItDrawsOne) {
  struct Case {
    double limit;
    size_t entries;  // of "Limit" in the legend, and limit lines
  };
  for (const Case c : {Case{0, 0}, Case{100, 1}}) {
    SCOPED_TRACE(c.limit);
    std::vector<HistoryRow> rows(60);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].time_bucket = kBusyDayStart + 60 * static_cast<int64_t>(i);
      rows[i].lCPU = c.limit;
    }
    ChartOptions o = day_options();
    o.to = o.from + 3600;
    const std::string svg = render(rows, o);
    EXPECT_EQ(count_of(svg, ">No activity<"), 1u);
    EXPECT_EQ(count_of(svg, ">Limit<"), c.entries);
    EXPECT_EQ(count_of(svg, "stroke=\"#FF0000\""), c.entries);
  }
}

// A panel of counts labels its axis with whole numbers, each once: without
// any fault the Faults panel reads 0 and 1, not 0, 0, 0, 1, 1.
TEST_F(SvgChart, AFaultAxisCountsWholeFaults) {
  ChartOptions o = day_options();
  struct Case {
    std::vector<HistoryRow> rows;
    std::vector<std::string> labels;  // of the Faults panel, bottom to top
  };
  std::vector<HistoryRow> three(60);
  for (size_t i = 0; i < three.size(); ++i) {
    three[i].time_bucket = kBusyDayStart + 60 * static_cast<int64_t>(i);
    three[i].aCPU = 1;
    three[i].lCPU = 100;
    three[i].CPUf = i == 7 ? 3 : 0;
    three[i].anyF = three[i].CPUf;
  }
  const std::vector<Case> cases{{{}, {"0", "1"}}, {three, {"0", "1", "2", "3"}}};
  const std::regex label("<text x=\"[^\"]+\" y=\"([^\"]+)\"[^>]*fill=\"#505050\">([^<]*)</text>");
  for (const Case& c : cases) {
    const std::string svg = render(c.rows, o);
    std::vector<std::pair<double, std::string>> found;  // y, text of the second panel's axis
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it) {
      const double y = std::stod((*it)[1]);
      if (y > 140 && y < 260) found.push_back({-y, (*it)[2]});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> texts;
    for (const auto& [_, text] : found) texts.push_back(text);
    EXPECT_EQ(texts, c.labels);
  }
}

TEST_F(SvgChart, FailuresNameTheirStep) {
  ChartOptions o = day_options();
  o.width = 8193;
  o.height = 8192;
  auto too_big = render_svg_chart({}, {}, o);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "chart dimensions 8193x16494 would allocate 515 MiB (max 256 MiB); reduce width/height");
  o.width = 0;
  ASSERT_FALSE(render_svg_chart({}, {}, o).ok());

  // No font to measure with: the grid's labels fail first.
  tessorim::testing::use_no_fonts();
  auto no_font = render_svg_chart({}, {}, day_options());
  tessorim::testing::pin_dejavu_fonts();
  ASSERT_FALSE(no_font.ok());
  EXPECT_EQ(no_font.error().kind(), ErrorKind::Chart);
  EXPECT_EQ(no_font.error().text(), "Mesh draw error: no font found for the family \"sans-serif\"");
}

TEST(StepSeries, ChangesBecomeVerticalSteps) {
  EXPECT_EQ(step_series({0, 1, 2, 3}, {5, 5, 7, 7}), (std::vector<Point>{{0, 5}, {1, 5}, {2, 5}, {2, 7}, {3, 7}}));
  EXPECT_EQ(step_series({0, 1}, {5, 5 + 1e-13}), (std::vector<Point>{{0, 5}, {1, 5 + 1e-13}}));
  EXPECT_TRUE(step_series({}, {}).empty());
}

// A limit changing every minute of 40 days, written folded and as it is:
// folded, each column of tenths of a pixel keeps at most four vertices,
// among them the column's highest and lowest, the polyline is a small part
// of the other, and both rasterise to the same picture.
TEST_F(SvgChart, AFoldedZigzagDrawsTheSamePixels) {
  std::vector<double> times, values;
  const size_t n = 40 * 1440;
  for (size_t i = 0; i < n; ++i) {
    times.push_back(60.0 * static_cast<double>(i) + 30);
    values.push_back(i % 2 == 0 ? 80 + static_cast<double>(i % 7) : 95 - static_cast<double>(i % 5));
  }
  const auto draw = [&](bool fold) {
    SvgSurface surface(550, 120, 0);
    surface.fill({255, 255, 255});
    ChartLayout layout;
    layout.margin_left = 65;
    layout.margin_right = 100;
    layout.margin_top = 20;
    layout.x_to = 60.0 * static_cast<double>(n);
    layout.y_to = 110;
    auto chart = Chart::build(surface.area(0, 0, 550, 120), layout);
    EXPECT_TRUE(chart.ok());
    if (!chart.ok()) return std::string();
    Chart::LineWriter line = chart->line_writer(fold);
    for (const Point& p : step_series(times, values)) line.add(p);
    EXPECT_TRUE(line.finish(LineStyle{{254, 0, 0}, 1, 1}).ok());
    auto svg = surface.present();
    return svg.ok() ? *svg : std::string();
  };
  const std::string folded = draw(true), plain = draw(false);
  const auto folded_line = lines_with(folded, "<polyline"), plain_line = lines_with(plain, "<polyline");
  ASSERT_EQ(folded_line.size(), 1u);
  ASSERT_EQ(plain_line.size(), 1u);
  EXPECT_LT(polyline_points(folded_line[0]) * 3, polyline_points(plain_line[0]));
  // Per column of tenths: the vertices kept, and the extremes of all.
  std::map<double, std::vector<double>> kept, all;
  for (const Point& p : polyline_vertices(folded_line[0])) kept[p.x].push_back(p.y);
  for (const Point& p : polyline_vertices(plain_line[0])) all[p.x].push_back(p.y);
  ASSERT_EQ(kept.size(), all.size());
  for (const auto& [x, ys] : kept) {
    EXPECT_LE(ys.size(), 4u) << x;
    const auto& every = all[x];
    EXPECT_EQ(*std::min_element(ys.begin(), ys.end()), *std::min_element(every.begin(), every.end())) << x;
    EXPECT_EQ(*std::max_element(ys.begin(), ys.end()), *std::max_element(every.begin(), every.end())) << x;
  }
  auto folded_png = svg_to_png(folded), plain_png = svg_to_png(plain);
  ASSERT_TRUE(folded_png.ok() && plain_png.ok());
  EXPECT_TRUE(folded_png.value() == plain_png.value());
}

}  // namespace
}  // namespace tessorim::chart
