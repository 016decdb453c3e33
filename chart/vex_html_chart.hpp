// The database vexator's usage chart as one interactive HTML page: the
// three panels of the SVG form, each drawn in the viewer's browser by the
// ECharts script from an option object embedded as JSON.
#pragma once

#include <string>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_series.hpp"
#include "chart/html_chart.hpp"
#include "chart/vex_chart.hpp"

namespace tessorim::chart {

// The panel title and its option JSON (made safe for a script block): a
// time axis, the usage line reduced as the SVG chart draws it and the
// limit to its steps' corners, values divided by the unit's divisor (1
// when it is 0) and kept to three decimals.
PanelOption build_vex_panel_option(const std::string& title, const std::vector<double>& x,
                                   const std::vector<double>& usage, const std::vector<double>& limit,
                                   const UnitScale& unit, const std::vector<SeriesStyle>& styles,
                                   const HtmlAxis& axis);

// The whole page. Never fails.
std::string render_vex_html_chart(const std::vector<VexHistoryRow>& rows, const ChartOptions& options);

}  // namespace tessorim::chart
