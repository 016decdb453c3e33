// The database vexator's usage chart of one MySQL user: the per-minute
// series of each resource, the prepared panels (CPU, read, write) both
// the SVG and the HTML form draw, and the SVG form itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_series.hpp"
#include "chart/palettes.hpp"
#include "core/error.hpp"

namespace tessorim::chart {

// The three resources, in panel order.
enum class VexResource { Cpu = 0, Read, Write };
inline constexpr std::array<VexResource, 3> kVexResources = {VexResource::Cpu, VexResource::Read,
                                                             VexResource::Write};

// The unit text and the divisor of a panel's values.
using UnitScale = PanelUnit;

// "Usage" in blue and "Limit" in red, the legend of every panel.
inline constexpr Rgb kVexUsageColour{0, 0, 255};
inline constexpr Rgb kVexLimitColour{255, 0, 0};
std::vector<SeriesStyle> vex_series_styles();

// "CPU Usage", "Read Usage" or "Write Usage".
std::string vex_panel_title(VexResource resource);

// One resource's values on the minute grid of [from, to).
struct MinuteSeries {
  std::vector<double> x;      // the middle of each minute, Unix seconds
  std::vector<double> usage;
  std::vector<double> limit;
};

// The grid starts at `from` truncated to its minute and holds the minutes
// before `to` (at most 1,000,000). A row counts in the minute its `ts`
// falls in; of several rows in one minute the later in the list wins. A
// minute without a row has usage 0 under the last positive limit (the
// first row's limit before any). Never fails.
MinuteSeries minute_series(const std::vector<VexHistoryRow>& rows, VexResource resource, int64_t from, int64_t to);

// One prepared panel: its series (the CPU normalised in the user view when
// the settings ask for it) and the unit its largest value calls for. The
// values are not yet divided by the unit's divisor.
struct VexPanel {
  VexResource resource = VexResource::Cpu;
  std::string title;
  UnitScale unit;
  std::vector<double> x;
  std::vector<double> usage;
  std::vector<double> limit;
};
VexPanel prepare_vex_panel(const std::vector<VexHistoryRow>& rows, VexResource resource,
                           const ChartOptions& options);

// The unit of a resource's panel for its largest usage or limit value:
// "%" for CPU, else B, KB, MB, GB or TB by powers of 1024.
UnitScale vex_unit_scale(VexResource resource, double largest);

// The three panels as an SVG document `width` wide and 3 x `height` + 120
// high. Errors (kind Chart, the text in text()): the canvas check's, or a
// drawing step's prefix followed by the plotter's text.
Result<std::string> render_vex_svg_chart(const std::vector<VexHistoryRow>& rows, const ChartOptions& options);

}  // namespace tessorim::chart
