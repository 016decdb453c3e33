// The SVG usage chart: a column of panels, one per selected kind, each
// with its title, grid, legend and series, then the time labels and hover
// rectangles of the overlay.
#pragma once

#include <string>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_series.hpp"
#include "chart/simplify.hpp"
#include "chart/svg_plotter.hpp"
#include "core/error.hpp"

namespace tessorim::chart {

// The note the CPU and IO titles carry for a database-usage mode (empty
// for none).
std::string db_usage_note(const std::string& mode, bool ignored);

// The vertices of a step line: a change of value is drawn as a vertical
// step at the time of the new value. Reads values at every index of times.
std::vector<Point> step_series(const std::vector<double>& times, const std::vector<double>& values);
// The vexator chart's name for the same line.
inline std::vector<Point> step_points(const std::vector<double>& times, const std::vector<double>& values) {
  return step_series(times, values);
}
inline std::vector<Point> simplified_points(const std::vector<double>& times, const std::vector<double>& values,
                                            const PixelColumns& columns) {
  return simplify_points(times, values, columns);
}

// What the panels of both SVG charts share. Any value above 1e-12 in
// magnitude counts as activity.
bool has_magnitude(const std::vector<double>& values);
// A drawing step's error: its prefix followed by the plotter's text.
CoreError plot_step_error(const std::string& prefix, const std::string& plotter_text);
// A panel's margins (20 top, 5 bottom, 65 left, 100 right, a 40-pixel
// y-label area) over x from `from` to `to` and y from 0 to `ymax`.
ChartLayout panel_layout(const ChartOptions& o, double ymax);
// The pixel columns of a panel's plotting area (width - 205 of them over
// the range), whose highest and lowest points a simplified line keeps.
PixelColumns plot_columns(const ChartOptions& o);
// `text` centred on the panel area in grey; fails with `prefix` and the
// plotter's text.
Status draw_message(const PlotArea& area, const std::string& text, const std::string& prefix);

// The legend in the right margin of a panel area, its block centred
// vertically; fails with "Legend square error: " or "Legend text error: "
// and the plotter's text.
Status draw_legend(const PlotArea& area, const std::vector<SeriesStyle>& entries);

// The whole chart. Errors (kind Chart, the text in text()): the dimension
// check's, or a drawing step's prefix followed by the plotter's text.
Result<std::string> render_svg_chart(const ChartRows& rows, const std::vector<VexHistoryRow>& vex_rows,
                                     const ChartOptions& options);

}  // namespace tessorim::chart
