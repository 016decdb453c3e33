#include "chart/svg_chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "chart/chart_dimensions.hpp"
#include "chart/svg_overlay.hpp"

namespace tessorim::chart {

namespace {

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kMutedText{153, 153, 153};
constexpr LineStyle kAverageLine{{0, 128, 0}, 1, 1};
// Written "#FE0000" so the overlay can tell the limit lines apart and turn
// them red; nothing else is drawn in this colour.
constexpr LineStyle kLimitLine{{254, 0, 0}, 1, 1};
constexpr LineStyle kDatabaseLine{{0, 0, 255}, 1, 1};
constexpr LineStyle kFaultLine{{0, 191, 191}, 1, 1};
constexpr LineStyle kFaultSpike{{0, 191, 191}, 1, 2};

// The vertices of a step line in order (see step_series), handed to `add`
// so a year-long limit line need not be held as a list.
template <typename Add>
void for_each_step_point(const std::vector<double>& times, const std::vector<double>& values, Add&& add) {
  if (times.empty() || values.size() < times.size()) return;
  add(Point{times[0], values[0]});
  for (size_t i = 1; i < times.size(); ++i) {
    if (std::fabs(values[i] - values[i - 1]) > 1e-12) add(Point{times[i], values[i - 1]});
    add(Point{times[i], values[i]});
  }
}

std::string whole_number(double v) { return format_fixed(v, 0) == "-0" ? "0" : format_fixed(v, 0); }

Status draw_faults_panel(const ChartRows& rows, const RowIndex& index, const ChartOptions& o, const PlotArea& area) {
  if (index.grid.points == 0) return {};
  // One kind's counts at a time: the scale is found first, then each line
  // is built again and drawn, so the panel holds two series, not eight.
  std::array<bool, kFaultsPanelKinds.size()> drawn{};
  double m = 0;
  for (size_t k = 0; k < kFaultsPanelKinds.size(); ++k) {
    const std::vector<double> counts = build_fault_series(rows, index, kFaultsPanelKinds[k]);
    drawn[k] = has_magnitude(counts);
    m = std::max(m, largest_value(counts));
  }
  const bool any = std::find(drawn.begin(), drawn.end(), true) != drawn.end();
  const double ymax = m < 1e-12 ? 1 : m * 1.1;
  auto chart = Chart::build(area, panel_layout(o, ymax));
  if (!chart) return plot_step_error("Fault chart build error: ", chart.error());
  MeshStyle mesh;
  mesh.y_label = whole_number;
  mesh.whole_y_steps = true;
  if (auto ok = chart->draw_mesh(mesh); !ok) return plot_step_error("Fault mesh draw error: ", ok.error());
  if (auto ok = area.draw_text("Faults", 70, 2, FontStyle{"sans-serif", 13, kBlack}, TextAnchor::top_left); !ok) {
    return plot_step_error("Fault title error: ", ok.error());
  }
  const std::vector<SeriesStyle> styles = series_styles(PanelKind::Faults);
  if (auto ok = draw_legend(area, styles); !ok) return ok;
  if (!any) return draw_message(area, "No Faults", "No faults text error: ");
  const std::vector<double> times = grid_times(index.grid);
  for (size_t k = 0; k < styles.size() && k < kFaultsPanelKinds.size(); ++k) {
    if (!drawn[k]) continue;
    const auto points =
        simplify_points(times, build_fault_series(rows, index, kFaultsPanelKinds[k]), plot_columns(o));
    if (auto ok = chart->draw_line_series(points, LineStyle{styles[k].colour, 1, 1}); !ok) {
      return plot_step_error("Fault line " + styles[k].name + " error: ", ok.error());
    }
  }
  return {};
}

// The fault axis labels at the right edge: each stands at the height of
// the count it reads, and a label repeating another's text is left out.
Status draw_fault_axis_labels(const PlotArea& area, double fm, double fa) {
  const double h = area.height;
  const double w = area.width;
  const FontStyle font{"sans-serif", 10, {0, 191, 191}};
  std::vector<std::string> written;
  for (double value : {0.0, fm * 0.5, fm}) {
    const std::string text = whole_number(value);
    if (std::find(written.begin(), written.end(), text) != written.end()) continue;
    written.push_back(text);
    const double count = std::stod(text);
    const double line_y = (h - 5) - count / fa * (h - 25);
    if (auto ok = area.draw_text(text, w - 95, line_y - 5, font, TextAnchor::top_left); !ok) {
      return plot_step_error("Secondary label error: ", ok.error());
    }
  }
  return {};
}

struct UsageContext {
  const ChartRows& rows;
  const RowIndex& index;
  const std::vector<VexHistoryRow>& vex_rows;
  const ChartOptions& options;
  const std::string& note;
  bool cap;
};

// One usage panel's series and scales, in the panel's unit.
struct UsagePanel {
  UsageSeries usage;            // as built: its average reads the hover titles
  std::vector<double> average;  // the average in the panel's unit
  std::vector<double> faults;
  std::vector<double> db;  // the database overlay, when kept
  PanelTitle title;
  double divisor = 1;
  bool activity = false;
  bool db_kept = false;
  double fm = 0;  // the largest fault count
  double fa = 1;  // the fault axis top
  double ymax = 1;
};

// The panel's series built, rescaled for the user view, and divided into
// the unit chosen by its values; none when the grid is empty.
std::optional<UsagePanel> prepare_usage_panel(const UsageContext& c, PanelKind kind) {
  const ChartOptions& o = c.options;
  UsagePanel p;
  // Each panel builds its own series when it is drawn and drops them after:
  // a year's grid is 4 MB a series, so a chart never holds every panel's.
  p.usage = build_usage_series(c.rows, c.index, kind);
  p.faults = build_fault_series(c.rows, c.index, kind);
  const bool noted = !c.note.empty() && (kind == PanelKind::CPU || kind == PanelKind::IO);
  if (noted) p.db = build_db_overlay_series(c.vex_rows, kind, o.from, o.to, o.step, p.usage.average, c.cap);
  p.title = panel_titles(kind, p.usage.average, p.usage.limit);
  if (kind == PanelKind::CPU && o.style == ChartStyle::user && o.normalized_user_cpu) {
    normalize_user_cpu(p.usage.average, p.usage.limit, noted ? &p.db : nullptr);
    p.title.unit = PanelUnit{"%", 1};
  }
  if (noted) p.title.title += c.note;
  const size_t n = p.usage.times.size();
  if (n == 0) return std::nullopt;

  p.activity = has_magnitude(p.usage.average) || (noted && has_magnitude(p.db));
  p.divisor = p.title.unit.divisor == 0 ? 1 : p.title.unit.divisor;
  p.average = p.usage.average;
  for (double& v : p.average) v /= p.divisor;
  for (double& v : p.usage.limit) v /= p.divisor;  // the limit is only drawn
  p.db_kept = noted && p.db.size() == n;
  if (p.db_kept) {
    for (double& v : p.db) v /= p.divisor;
  } else {
    p.db.clear();
  }
  p.fm = largest_value(p.faults);
  p.fa = p.fm < 1e-12 ? 1 : p.fm * 1.1;
  double m = std::max(largest_value(p.average), largest_value(p.usage.limit));
  if (p.db_kept) m = std::max(m, largest_value(p.db));
  p.ymax = m < 1e-12 ? 1 : m * 1.1;
  return p;
}

// The mesh, the title and the legend. The limit is drawn with the average,
// and also on an idle panel whose rows carry one; a panel that draws none
// lists none.
Status draw_usage_frame(const Chart& chart, const PlotArea& area, PanelKind kind, const UsagePanel& p,
                        bool limit_drawn) {
  MeshStyle mesh;
  const std::string& unit = p.title.unit.suffix;
  mesh.y_label = [&unit](double v) { return format_axis_value(v, unit); };
  if (auto ok = chart.draw_mesh(mesh); !ok) return plot_step_error("Mesh draw error: ", ok.error());
  if (auto ok = area.draw_text(p.title.title, 70, 2, FontStyle{"sans-serif", 13, kBlack}, TextAnchor::top_left);
      !ok) {
    return plot_step_error("Title draw error: ", ok.error());
  }
  std::vector<SeriesStyle> legend = series_styles(kind);
  if (!limit_drawn) legend.erase(legend.begin() + 1);
  if (p.fm > 1e-12) legend.push_back({"Faults", kUsageFaultColour});
  if (p.db_kept) legend.push_back({"database", kDatabaseColour});
  return draw_legend(area, legend);
}

// The average, the limit and the database lines.
Status draw_usage_lines(const Chart& chart, const UsagePanel& p, const PixelColumns& columns, bool limit_drawn) {
  const std::vector<double>& times = p.usage.times;
  if (p.activity) {
    if (auto ok = chart.draw_line_series(simplify_points(times, p.average, columns), kAverageLine); !ok) {
      return plot_step_error("Line avg error: ", ok.error());
    }
  }
  if (limit_drawn) {
    // A limit changing every minute would write every change: its columns
    // are folded.
    Chart::LineWriter limit_line = chart.line_writer(true);
    for_each_step_point(times, p.usage.limit, [&limit_line](Point pt) { limit_line.add(pt); });
    if (auto ok = limit_line.finish(kLimitLine); !ok) {
      return plot_step_error("Line limit error: ", ok.error());
    }
  }
  if (p.activity && p.db_kept) {
    if (auto ok = chart.draw_line_series(simplify_points(times, p.db, columns), kDatabaseLine); !ok) {
      return plot_step_error("Line db overlay error: ", ok.error());
    }
  }
  return {};
}

// The faults over an active panel: a line on its own axis at the right
// edge (overlay), or a spike from the average up to the limit at each
// bucket with faults.
Status draw_usage_faults(const Chart& chart, const PlotArea& area, UsagePanel& p, const ChartOptions& o) {
  const std::vector<double>& times = p.usage.times;
  const size_t n = times.size();
  if (p.faults.size() != n || !(p.fm > 1e-12)) return {};
  if (o.fault_style == FaultStyle::overlay) {
    for (double& f : p.faults) f = f * p.ymax / p.fa;  // onto the usage axis; not read again
    if (auto ok = chart.draw_line_series(simplify_points(times, p.faults, plot_columns(o)), kFaultLine); !ok) {
      return plot_step_error("Line faults error: ", ok.error());
    }
    const double edge = area.width - 100;
    if (auto ok = area.draw_path({edge, 20}, {edge, area.height - 5}, kFaultLine); !ok) {
      return plot_step_error("Secondary axis error: ", ok.error());
    }
    return draw_fault_axis_labels(area, p.fm, p.fa);
  }
  for (size_t j = 0; j < n; ++j) {
    if (!(p.faults[j] > 0)) continue;
    const double a = p.average[j], l = p.usage.limit[j];
    if (!(l > 1e-12 && l > a + 1e-12)) continue;
    if (auto ok = chart.draw_path({times[j], a}, {times[j], l}, kFaultSpike); !ok) {
      return plot_step_error("Fault spike error: ", ok.error());
    }
  }
  return {};
}

Status draw_usage_panel(const UsageContext& c, PanelKind kind, const PlotArea& area,
                        std::vector<HoverRect>& hover) {
  const ChartOptions& o = c.options;
  std::optional<UsagePanel> prepared = prepare_usage_panel(c, kind);
  if (!prepared) return {};
  UsagePanel& p = *prepared;
  auto chart = Chart::build(area, panel_layout(o, p.ymax));
  if (!chart) return plot_step_error("Chart build error: ", chart.error());
  const bool limit_drawn = p.activity || has_magnitude(p.usage.limit);
  if (auto ok = draw_usage_frame(*chart, area, kind, p, limit_drawn); !ok) return ok;
  if (auto ok = draw_usage_lines(*chart, p, plot_columns(o), limit_drawn); !ok) return ok;
  if (p.activity) {
    if (auto ok = draw_usage_faults(*chart, area, p, o); !ok) return ok;
  } else if (auto ok = draw_message(area, "No activity", "No activity text error: "); !ok) {
    return ok;
  }
  auto rects = panel_hover_rects(p.usage.times, p.usage.average, p.divisor, p.title.unit.suffix, area.y, area.height,
                                 o.from, o.to, o.width);
  hover.insert(hover.end(), std::make_move_iterator(rects.begin()), std::make_move_iterator(rects.end()));
  return {};
}

}  // namespace

bool has_magnitude(const std::vector<double>& values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return std::fabs(v) > 1e-12; });
}

CoreError plot_step_error(const std::string& prefix, const std::string& plotter_text) {
  return CoreError::chart(prefix + plotter_text);
}

ChartLayout panel_layout(const ChartOptions& o, double ymax) {
  ChartLayout l;
  l.margin_top = 20;
  l.margin_bottom = 5;
  l.margin_left = 65;
  l.margin_right = 100;
  l.label_left = 40;
  l.x_from = static_cast<double>(o.from);
  l.x_to = static_cast<double>(o.to);
  l.y_from = 0;
  l.y_to = ymax;
  return l;
}

PixelColumns plot_columns(const ChartOptions& o) {
  return {static_cast<double>(o.from), static_cast<double>(o.to),
          static_cast<int64_t>(o.width) - static_cast<int64_t>(kPlotLeft + kPlotRightMargin)};
}

Status draw_message(const PlotArea& area, const std::string& text, const std::string& prefix) {
  const double cx = static_cast<double>(static_cast<int64_t>(area.width) / 2);
  const double cy = static_cast<double>(static_cast<int64_t>(area.height) / 2);
  if (auto ok = area.draw_text(text, cx, cy, FontStyle{"sans-serif", 12, kMutedText}, TextAnchor::centre); !ok) {
    return plot_step_error(prefix, ok.error());
  }
  return {};
}

std::string db_usage_note(const std::string& mode, bool ignored) {
  if (ignored || mode == "none") return "";
  if (mode == "all") return ". DB usage included";
  if (mode == "off") return ". DB usage is not limited, nor accounted for";
  if (mode == "abusers") return ". DB usage included, only if restricted";
  return ". DB usage is not accounted as part of ZEL";
}

std::vector<Point> step_series(const std::vector<double>& times, const std::vector<double>& values) {
  std::vector<Point> out;
  if (times.empty() || values.size() < times.size()) return out;
  out.reserve(times.size() + 16);
  for_each_step_point(times, values, [&out](Point p) { out.push_back(p); });
  return out;
}

Status draw_legend(const PlotArea& area, const std::vector<SeriesStyle>& entries) {
  const auto w = static_cast<int64_t>(area.width), h = static_cast<int64_t>(area.height);
  const int64_t v = (h - 14 * static_cast<int64_t>(entries.size())) / 2;  // toward zero
  const auto clamp_x = [w](int64_t x) { return static_cast<double>(std::clamp<int64_t>(x, 0, w)); };
  const auto clamp_y = [h](int64_t y) { return static_cast<double>(std::clamp<int64_t>(y, 0, h)); };
  for (size_t j = 0; j < entries.size(); ++j) {
    const int64_t top = v + 14 * static_cast<int64_t>(j);
    if (auto ok = area.draw_filled_rect(clamp_x(w - 92), clamp_y(top), clamp_x(w - 82), clamp_y(top + 10),
                                        entries[j].colour);
        !ok) {
      return plot_step_error("Legend square error: ", ok.error());
    }
    if (auto ok = area.draw_text(entries[j].name, static_cast<double>(w - 78), static_cast<double>(top),
                                 FontStyle{"sans-serif", 10, kBlack}, TextAnchor::top_left);
        !ok) {
      return plot_step_error("Legend text error: ", ok.error());
    }
  }
  return {};
}

Result<std::string> render_svg_chart(const ChartRows& rows, const std::vector<VexHistoryRow>& vex_rows,
                                     const ChartOptions& options) {
  const std::string note = db_usage_note(options.db_usage_mode, options.db_usage_ignored);
  const bool cap = options.db_usage_mode == "all";
  const std::vector<PanelKind> kinds = select_panel_kinds(rows, options.show_all);
  const uint64_t n = kinds.size();
  const uint64_t h = options.height;
  const uint64_t total = n * h + 10 * (n - 1) + 100;
  const auto height = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
  if (auto ok = check_chart_dimensions(options.width, height); !ok) return ok.error();

  const size_t hint = rows.size() * kinds.size() * 120 + 10000;
  SvgSurface surface(options.width, height, hint);
  surface.fill({255, 255, 255});
  const RowIndex index = build_row_index(rows, options.from, options.to, options.step);
  const UsageContext context{rows, index, vex_rows, options, note, cap};
  std::vector<HoverRect> hover;
  double top = 10;
  for (PanelKind kind : kinds) {
    const PlotArea area = surface.area(0, top, options.width, static_cast<double>(h));
    const Status drawn = kind == PanelKind::Faults ? draw_faults_panel(rows, index, options, area)
                                                   : draw_usage_panel(context, kind, area, hover);
    if (!drawn) return drawn.error();
    top += static_cast<double>(h) + 10;
  }
  auto svg = surface.present();
  if (!svg) return CoreError::chart(svg.error().text);
  std::vector<TimeLabel> labels;
  if (!rows.empty()) labels = time_axis_labels(options, top - 10);
  return add_svg_overlay(std::move(svg).value(), labels, hover);
}

}  // namespace tessorim::chart
