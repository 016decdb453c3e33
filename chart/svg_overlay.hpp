// What the SVG chart adds to the plotter's document by text: the time
// labels under the panels, a transparent hover rectangle per column of
// points, dotted grid lines and the final red of the limit lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chart/chart_options.hpp"

namespace tessorim::chart {

// Left and right margins of the plotting area: it spans x from 105 to
// width - 100, so its width is width - 205.
inline constexpr double kPlotLeft = 105;
inline constexpr double kPlotRightMargin = 100;

struct TimeLabel {
  std::string text;
  double x = 0;
  double y = 0;
};

struct HoverRect {
  std::string title;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The names the vexator chart uses for the same records.
using AxisLabel = TimeLabel;
using HoverCell = HoverRect;

// "Mar-07 02:05PM" in local time, English month names in any locale; a
// time outside the calendar's range is taken as 0.
std::string format_time_axis(int64_t t);
// "Mar-07 2026" in local time: a time label that carries the year.
std::string format_time_axis_with_year(int64_t t);
// A range longer than this (two days) has the year on its first time
// label and on each whose year differs from the label before it.
inline constexpr double kYearLabelSpan = 2 * 86400;
// The value without decimals when within 0.05 of a whole number, else with
// one, the unit following directly ("12.5%", "13%").
std::string format_axis_value(double value, const std::string& unit);
// Nine labels at the start, the eighths and the end of the range, 10
// pixels below `bottom`; none when the range is empty. Past two days the
// labels where the year changes read as format_time_axis_with_year.
std::vector<TimeLabel> time_axis_labels(const ChartOptions& options, double bottom);
// One rectangle per column of points of a usage panel with activity; its
// title is the column's time and the drawn average.
std::vector<HoverRect> panel_hover_rects(const std::vector<double>& times, const std::vector<double>& average,
                                         double divisor, const std::string& unit, double top, double height,
                                         int64_t from, int64_t to, uint32_t width);
// Dots the grid, turns the limit lines red and puts the labels and the
// rectangles on top of everything before the closing tag.
std::string add_svg_overlay(std::string svg, const std::vector<TimeLabel>& labels,
                            const std::vector<HoverRect>& rects);

// A number with exactly `decimals` decimals, halves to the even neighbour.
std::string format_fixed(double value, int decimals);

}  // namespace tessorim::chart
