/*
 * Turns history rows into three stacked panels in one SVG document. render_vex_svg_chart checks
 * the canvas size, then takes the resources in panel order: prepare_vex_panel lays the rows on a
 * minute grid, normalises them where asked and picks a unit, and draw_panel draws the result into
 * its slice of the surface. Values stay undivided until draw_panel applies the unit's divisor. The
 * panels share one surface and one hover list, which goes to the overlay with the time labels
 * after the last panel. The first failing step ends the rendering with its error.
 */
#include "chart/vex_chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chart/chart_dimensions.hpp"
#include "chart/svg_chart.hpp"
#include "chart/svg_overlay.hpp"
#include "chart/svg_plotter.hpp"

namespace tessorim::chart {

namespace {

constexpr int64_t kMinute = 60;
constexpr Rgb kBlack{0, 0, 0};
constexpr LineStyle kUsageLine{kVexUsageColour, 1, 1};
// Written "#FE0000" so the overlay can tell the limit line apart and turn
// it red.
constexpr LineStyle kLimitLine{{254, 0, 0}, 1, 1};

// The minute a time stamp falls in (rounding down, also before 1970).
int64_t minute_of(int64_t ts) {
  // Integer division truncates toward zero, so a negative stamp with a remainder needs one more
  // step down: -1 gives quotient 0, then -1, and so minute -60 rather than 0.
  int64_t q = ts / kMinute;
  if (ts % kMinute < 0) --q;
  return q * kMinute;
}

double usage_of(const VexHistoryRow& r, VexResource resource) {
  switch (resource) {
    case VexResource::Cpu: return r.sum_cpu;
    case VexResource::Read: return r.sum_read;
    case VexResource::Write: return r.sum_write;
  }
  return 0;
}

double limit_of(const VexHistoryRow& r, VexResource resource) {
  switch (resource) {
    case VexResource::Cpu: return static_cast<double>(r.limit_cpu_on_period_end);
    case VexResource::Read: return static_cast<double>(r.limit_read_on_period_end);
    case VexResource::Write: return static_cast<double>(r.limit_write_on_period_end);
  }
  return 0;
}

Status draw_panel(const VexPanel& panel, const ChartOptions& o, const PlotArea& area,
                  std::vector<HoverCell>& hover) {
  if (panel.x.empty()) return {};
  // A zero divisor counts as 1, which keeps the divisions below finite. Copies are scaled; the
  // panel keeps its undivided values for the activity test and the hover cells.
  const double d = panel.unit.divisor == 0 ? 1 : panel.unit.divisor;
  std::vector<double> usage = panel.usage, limit = panel.limit;
  for (double& v : usage) v /= d;
  for (double& v : limit) v /= d;
  const double m = std::max(largest_value(usage), largest_value(limit));
  // Ten percent of headroom keeps the highest line off the top edge: a maximum of 200 gives 220. A
  // panel of zeros gets 1.0 instead of an axis top of zero.
  const double y_max = m < 1e-12 ? 1.0 : 1.1 * m;

  auto chart = Chart::build(area, panel_layout(o, y_max));
  if (!chart) return plot_step_error("Chart build error: ", chart.error());
  MeshStyle mesh;
  const std::string unit = panel.unit.suffix;
  // The callback holds a reference to unit, so unit has to outlive the draw_mesh call.
  mesh.y_label = [&unit](double v) { return format_axis_value(v, unit); };
  if (auto ok = chart->draw_mesh(mesh); !ok) return plot_step_error("Mesh draw error: ", ok.error());
  if (auto ok = area.draw_text(panel.title, 70, 2, FontStyle{"sans-serif", 13, kBlack}, TextAnchor::top_left); !ok)
    return plot_step_error("Title draw error: ", ok.error());
  // An idle panel draws its limit only when its rows carry one, and lists
  // it only then.
  const bool active = has_magnitude(panel.usage);
  const bool limit_drawn = active || has_magnitude(limit);
  std::vector<SeriesStyle> legend = vex_series_styles();
  if (!limit_drawn) legend.pop_back();
  if (auto ok = draw_legend(area, legend); !ok) return ok;

  if (active) {
    if (auto ok = chart->draw_line_series(simplified_points(panel.x, usage, plot_columns(o)), kUsageLine); !ok)
      return plot_step_error("Line A draw error: ", ok.error());
  }
  if (limit_drawn) {
    if (auto ok = chart->draw_line_series(step_points(panel.x, limit), kLimitLine); !ok)
      return plot_step_error("Line B draw error: ", ok.error());
  }
  // An idle panel ends here and so adds no hover cells.
  if (!active) return draw_message(area, "No activity", "No activity text error: ");

  auto cells = panel_hover_rects(panel.x, panel.usage, d, unit, area.y, area.height, o.from, o.to, o.width);
  hover.insert(hover.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
  return {};
}

}  // namespace

// The limit must stay the last entry: draw_panel pops the last one when a panel shows no limit
// line.
std::vector<SeriesStyle> vex_series_styles() { return {{"Usage", kVexUsageColour}, {"Limit", kVexLimitColour}}; }

std::string vex_panel_title(VexResource resource) {
  switch (resource) {
    case VexResource::Cpu: return "CPU Usage";
    case VexResource::Read: return "Read Usage";
    case VexResource::Write: return "Write Usage";
  }
  return "";
}

MinuteSeries minute_series(const std::vector<VexHistoryRow>& rows, VexResource resource, int64_t from, int64_t to) {
  MinuteSeries out;
  const int64_t start = (from / kMinute) * kMinute;  // toward zero, as the grid is defined
  if (to <= start) return out;
  // Minutes in [start, to): ceil((to - start) / 60) without overflow.
  const uint64_t span = static_cast<uint64_t>(to) - static_cast<uint64_t>(start);
  // A started minute counts as a whole one. With from 90 and to 200 the start is 60 and the span
  // 140, so two full minutes and a rest of 20 give three: 60, 120 and 180.
  const uint64_t minutes = span / kMinute + (span % kMinute != 0 ? 1 : 0);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(minutes, static_cast<uint64_t>(kMaxGridPoints)));

  // The row of each grid minute, the later of the list winning: one slot
  // per minute instead of a lookup per point.
  constexpr size_t kNoRow = static_cast<size_t>(-1);
  std::vector<size_t> slot(n, kNoRow);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Before the grid (checked first: the minute of a stamp near the
    // bottom of the range would not fit).
    if (rows[i].ts < start) continue;
    const int64_t m = minute_of(rows[i].ts);
    // The start is a multiple of 60 and the row is not before it, so the difference cannot be
    // negative. Unsigned arithmetic keeps it from overflowing when the two stamps lie far apart.
    const uint64_t k = (static_cast<uint64_t>(m) - static_cast<uint64_t>(start)) / kMinute;
    // Rows past the end of the grid drop out here.
    if (k < n) slot[k] = i;
  }

  out.x.reserve(n);
  out.usage.reserve(n);
  out.limit.reserve(n);
  // Minutes ahead of the first row on the grid take this limit, even when the first row of the
  // list lies outside the grid.
  double carried = rows.empty() ? 0.0 : limit_of(rows.front(), resource);
  for (size_t k = 0; k < n; ++k) {
    out.x.push_back(static_cast<double>(start + static_cast<int64_t>(k) * kMinute) + 30.0);
    if (slot[k] == kNoRow) {
      out.usage.push_back(0.0);
      out.limit.push_back(carried);
      continue;
    }
    const VexHistoryRow& r = rows[slot[k]];
    const double limit = limit_of(r, resource);
    out.usage.push_back(usage_of(r, resource));
    out.limit.push_back(limit);
    // A row with limit 0 shows 0 in its own minute but does not replace the carried value: limits
    // 100, 0 and then a gap give 100, 0, 100.
    if (limit > 0) carried = limit;
  }
  return out;
}

// A size of 1536 gives KB with divisor 1024, so it is drawn as 1.5, while 1023 stays in B.
UnitScale vex_unit_scale(VexResource resource, double largest) {
  if (resource == VexResource::Cpu) return {"%", 1};
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  if (largest >= kTB) return {"TB", kTB};
  if (largest >= kGB) return {"GB", kGB};
  if (largest >= kMB) return {"MB", kMB};
  if (largest >= kKB) return {"KB", kKB};
  return {"B", 1};
}

VexPanel prepare_vex_panel(const std::vector<VexHistoryRow>& rows, VexResource resource,
                           const ChartOptions& options) {
  MinuteSeries s = minute_series(rows, resource, options.from, options.to);
  VexPanel p;
  p.resource = resource;
  p.title = vex_panel_title(resource);
  p.x = std::move(s.x);
  p.usage = std::move(s.usage);
  p.limit = std::move(s.limit);
  // Usage becomes a share of its own minute's limit, and the limit line becomes a flat 100: usage
  // 50 under limit 200 turns into 25. Where the limit is 0 the usage stays as it is, which avoids
  // dividing by zero.
  if (resource == VexResource::Cpu && options.style == ChartStyle::user && options.normalized_user_cpu) {
    const size_t n = std::min(p.usage.size(), p.limit.size());
    for (size_t i = 0; i < n; ++i) {
      if (p.limit[i] > 0) p.usage[i] = p.usage[i] * 100 / p.limit[i];
      p.limit[i] = 100;
    }
  }
  p.unit = vex_unit_scale(resource, std::max(largest_value(p.usage), largest_value(p.limit)));
  return p;
}

Result<std::string> render_vex_svg_chart(const std::vector<VexHistoryRow>& rows, const ChartOptions& options) {
  const uint64_t h = options.height;
  // Summed in 64 bits and capped at the 32-bit maximum, so that a huge height reaches the size
  // check as a huge value instead of wrapping round to a small one.
  const uint64_t total = 3 * h + 120;
  const auto height = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
  if (auto ok = check_chart_dimensions(options.width, height); !ok) return ok.error();

  SvgSurface surface(options.width, height, rows.size() * 360 + 10000);
  surface.fill({255, 255, 255});
  std::vector<HoverCell> hover;
  for (size_t i = 0; i < kVexResources.size(); ++i) {
    // Panels are 10 apart after a margin of 10: with a height of 300 they start at 10, 320 and
    // 630, and the last ends at 930. That is also the 3 x height + 30 handed to the time labels
    // below.
    const double top = 10 + static_cast<double>(i) * (static_cast<double>(h) + 10);
    const PlotArea area = surface.area(0, top, options.width, static_cast<double>(h));
    const VexPanel panel = prepare_vex_panel(rows, kVexResources[i], options);
    if (auto drawn = draw_panel(panel, options, area, hover); !drawn) return drawn.error();
  }
  auto svg = surface.present();
  if (!svg) return CoreError::chart(svg.error().text);
  std::vector<AxisLabel> labels;
  if (!rows.empty()) labels = time_axis_labels(options, 3 * static_cast<double>(h) + 30);
  return add_svg_overlay(std::move(svg).value(), labels, hover);
}

}  // namespace tessorim::chart
