// The interactive HTML chart: one page with a heading and a chart area per
// panel, drawn in the viewer's browser by the ECharts script from option
// objects embedded as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_series.hpp"
#include "chart/palettes.hpp"
#include "chart/simplify.hpp"

namespace tessorim::chart {

// Where the page loads ECharts 5.6.0 from, and the subresource-integrity
// digest of exactly that file (recomputed whenever the address changes).
inline constexpr std::string_view chart_script_url = "https://cdn.jsdelivr.net/npm/echarts@5.6.0/dist/echarts.min.js";
inline constexpr std::string_view chart_script_integrity =
    "sha384-pPi0zxBAoDu6+JXW/C68UZLvBUUtU+7zonhif43rqj7pxsGyqyqzcian2Rj37Rss";

// (panel title, option JSON made safe for a script block).
using PanelOption = std::pair<std::string, std::string>;

// What the page's time axes share: the pixel columns the SVG chart of the
// same options draws (its lines are reduced the same way, so the page
// stays small over a year), and whether the labels carry the year (a
// range longer than two days).
struct HtmlAxis {
  PixelColumns columns;
  bool with_year = false;
};
HtmlAxis html_axis(const ChartOptions& options);

// Each line's points are [time, value] pairs on a time axis, the time as
// the host's local wall clock in milliseconds (the page reads it in UTC).
PanelOption usage_panel_option_json(const std::string& title, const std::vector<double>& times,
                                    const std::vector<double>& average, const std::vector<double>& limit,
                                    const std::vector<double>& faults, const PanelUnit& unit,
                                    const std::vector<SeriesStyle>& styles, const HtmlAxis& axis);
PanelOption faults_panel_option_json(const ChartRows& rows, int64_t from, int64_t to, const HtmlAxis& axis);

// "%m/%d %H:%M" in local time; a time outside the calendar reads as the epoch.
std::string html_time_label(int64_t unix_secs);

namespace html_chart {
// &, <, >, " and ' as entities (the ampersand first).
std::string html_escape(std::string_view text);
}  // namespace html_chart

// "</" as "<\/" and "<!--" as "<\!--", so embedded JSON cannot end the
// script block or open a comment in it.
std::string script_escape(std::string_view text);

// The page around the panels' options, one chart per panel in their
// order, under `title` (escaped here). Never fails.
std::string html_chart_page(const std::string& title, const std::vector<PanelOption>& panels);

// The whole page. Never fails.
std::string render_html_chart(const ChartRows& rows, const ChartOptions& options);

}  // namespace tessorim::chart
