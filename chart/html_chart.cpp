#include "chart/html_chart.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "chart/column_fold.hpp"
#include "chart/svg_chart.hpp"
#include "chart/svg_overlay.hpp"
#include "core/saturating.hpp"

namespace tessorim::chart {

namespace {

using nlohmann::json;

constexpr const char* kFaultColour = "#00bfbf";

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// A float that is NaN or infinite is written as null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A time as the milliseconds of its wall-clock reading in the host's local
// time: the page reads the axis in UTC, so it shows the host's time
// whatever the viewer's zone.
int64_t local_milliseconds(double t) {
  const int64_t secs = saturating_i64(t);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  const int64_t offset = ::localtime_r(&tt, &tm) == nullptr ? 0 : static_cast<int64_t>(tm.tm_gmtoff);
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000 - 86400;
  return std::clamp<int64_t>(secs, -kLimit, kLimit) * 1000 + offset * 1000;
}

// A line's points as [time, value] pairs, the values divided and rounded
// to three decimals.
json pairs(const std::vector<Point>& points, double divisor) {
  json out = json::array();
  for (const Point& p : points) out.push_back(json::array({local_milliseconds(p.x), number(round3(p.y / divisor))}));
  return out;
}

// A step line's corners: a run of one value is its two ends. As on the
// SVG limit line, a column of tenths of the plot's pixels holding five or
// more corners keeps only its first, lowest, highest and last, so a limit
// that changes every minute of a year is as small as its picture.
std::vector<Point> step_corners(const std::vector<double>& times, const std::vector<double>& values,
                                const PixelColumns& columns) {
  const std::vector<Point> all = step_series(times, values);
  const double span = columns.to - columns.from;
  const bool fold = columns.count > 0 && span > 0;
  const double tenths_per_x = fold ? static_cast<double>(columns.count) * 10 / span : 0;
  const auto tenth = [&columns, tenths_per_x](const Point& p) {
    return std::floor((p.x - columns.from) * tenths_per_x);
  };
  const auto height = [](const Point& p) { return p.y; };
  std::vector<Point> out;
  for (size_t i = 0; i < all.size(); ++i) {
    const bool inner = i > 0 && i + 1 < all.size() && all[i - 1].y == all[i].y && all[i + 1].y == all[i].y;
    if (inner) continue;
    out.push_back(all[i]);
    if (fold) fold_last_column(out, tenth, height);
  }
  return out;
}

json tooltip() { return {{"trigger", "axis"}, {"axisPointer", {{"type", "cross"}}}}; }

// The time axis chooses its own label interval and hides labels that
// would overlap. Up to two days the labels read "%m/%d %H:%M"; a longer
// range writes the year on the labels where it changes. Every panel's
// axis spans the chart's range, so the panels line up in time as well.
json x_axis(const HtmlAxis& axis) {
  const std::string minute = "{MM}/{dd} {HH}:{mm}";
  json formatter = minute;
  if (axis.with_year) {
    formatter = {{"year", "{yyyy}/{MM}/{dd}"}, {"month", "{MM}/{dd}"}, {"day", "{MM}/{dd}"}, {"hour", minute},
                 {"minute", minute},          {"second", minute},    {"millisecond", minute}};
  }
  return {{"type", "time"},
          {"min", local_milliseconds(axis.columns.from)},
          {"max", local_milliseconds(axis.columns.to)},
          {"axisLabel", {{"fontSize", 9}, {"hideOverlap", true}, {"formatter", formatter}}}};
}

// Every panel has the same margins, so the plotting areas line up; the
// bottom one leaves the time labels clear of the zoom slider.
json grid() { return {{"left", "12%"}, {"right", "12%"}, {"top", "20%"}, {"bottom", 80}}; }

json data_zoom() {
  return json::array({{{"type", "inside"}, {"start", 0}, {"end", 100}},
                      {{"type", "slider"}, {"start", 0}, {"end", 100}, {"bottom", 10}, {"height", 24}}});
}

std::string finish(json option) {
  option["useUTC"] = true;
  return script_escape(option.dump());
}

}  // namespace

std::string html_time_label(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) {
    t = 0;
    ::localtime_r(&t, &tm);
  }
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%m/%d %H:%M", &tm) == 0) return "01/01 00:00";
  return buf;
}

namespace html_chart {
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace html_chart

std::string script_escape(std::string_view text) {
  std::string step;
  step.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    step += text[i];
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') step += '\\';
  }
  std::string out;
  out.reserve(step.size());
  for (size_t i = 0; i < step.size(); ++i) {
    out += step[i];
    if (step.compare(i, 4, "<!--") == 0) out += '\\';
  }
  return out;
}

HtmlAxis html_axis(const ChartOptions& options) {
  return {plot_columns(options), static_cast<double>(options.to - options.from) > kYearLabelSpan};
}

PanelOption usage_panel_option_json(const std::string& title, const std::vector<double>& times,
                                    const std::vector<double>& average, const std::vector<double>& limit,
                                    const std::vector<double>& faults, const PanelUnit& unit,
                                    const std::vector<SeriesStyle>& styles, const HtmlAxis& axis) {
  const double divisor = unit.divisor == 0 ? 1.0 : unit.divisor;
  const SeriesStyle avg_style = styles.size() > 0 ? styles[0] : SeriesStyle{"Average", kAverageColour};
  const SeriesStyle lim_style = styles.size() > 1 ? styles[1] : SeriesStyle{"Limit", kLimitColour};
  const std::string avg_colour = colour_hex_lower(avg_style.colour);
  const std::string lim_colour = colour_hex_lower(lim_style.colour);
  const bool has_faults = has_magnitude(faults);

  // The lines are reduced as the SVG chart reduces them, the limit to
  // the corners of its steps, folded by column.
  const json avg_data = pairs(simplify_points(times, average, axis.columns), divisor);
  const json lim_data = pairs(step_corners(times, limit, axis.columns), divisor);

  json legend_names = json::array({avg_style.name, lim_style.name});
  if (has_faults) legend_names.push_back("Faults");

  json value_axis = {{"type", "value"}, {"axisLabel", {{"formatter", "{value}" + unit.suffix}}}};
  json series = json::array();
  series.push_back({{"name", avg_style.name},
                    {"type", "line"},
                    {"data", avg_data},
                    {"smooth", true},
                    {"lineStyle", {{"width", 2}, {"color", avg_colour}}},
                    {"itemStyle", {{"color", avg_colour}}},
                    {"areaStyle", {{"color", avg_colour}, {"opacity", 0.3}}},
                    {"symbol", "none"}});
  series.push_back({{"name", lim_style.name},
                    {"type", "line"},
                    {"data", lim_data},
                    {"smooth", false},
                    {"lineStyle", {{"width", 1}, {"color", lim_colour}, {"type", "dashed"}}},
                    {"itemStyle", {{"color", lim_colour}}},
                    {"symbol", "none"}});
  json y_axis = value_axis;
  if (has_faults) {
    y_axis = json::array({value_axis,
                          {{"type", "value"},
                           {"name", "Faults"},
                           {"nameTextStyle", {{"color", kFaultColour}, {"fontSize", 10}}},
                           {"position", "right"},
                           {"axisLine", {{"lineStyle", {{"color", kFaultColour}}}}},
                           {"axisLabel", {{"color", kFaultColour}}},
                           {"minInterval", 1},
                           {"splitLine", {{"show", false}}}}});
    // One bar per bucket with faults; past the target only each pixel
    // column's highest and lowest, so no more than a line keeps.
    std::vector<Point> counts;
    for (size_t i = 0; i < faults.size() && i < times.size(); ++i) {
      const double r = round3(faults[i]);
      if (std::isfinite(r) && std::fabs(r) > 1e-12) counts.push_back({times[i], r});
    }
    if (counts.size() > kSimplifyTarget) {
      const std::vector<char> held = column_extremes(counts, axis.columns);
      std::vector<Point> extremes;
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i]) extremes.push_back(counts[i]);
      }
      if (!held.empty()) counts = std::move(extremes);
    }
    const json bars = pairs(counts, 1);
    series.push_back({{"name", "Faults"},
                      {"type", "bar"},
                      {"yAxisIndex", 1},
                      {"data", bars},
                      {"barMaxWidth", 3},
                      {"itemStyle", {{"color", kFaultColour}, {"opacity", 0.8}}},
                      {"emphasis", {{"itemStyle", {{"color", kFaultColour}, {"opacity", 1.0}}}}}});
  }
  json option = {{"tooltip", tooltip()},
                 {"legend", {{"data", legend_names}, {"top", 5}}},
                 {"grid", grid()},
                 {"xAxis", x_axis(axis)},
                 {"yAxis", y_axis},
                 {"dataZoom", data_zoom()},
                 {"series", series}};
  return {title, finish(option)};
}

PanelOption faults_panel_option_json(const ChartRows& rows, int64_t from, int64_t to, const HtmlAxis& axis) {
  // One kind's counts at a time, each dropped once its line is reduced.
  const RowIndex index = build_row_index(rows, from, to, 60);
  const std::vector<double> times = grid_times(index.grid);
  const std::vector<SeriesStyle> styles = series_styles(PanelKind::Faults);
  json legend_names = json::array(), series = json::array();
  for (size_t k = 0; k < kFaultsPanelKinds.size() && k < styles.size(); ++k) {
    const std::vector<double> counts = build_fault_series(rows, index, kFaultsPanelKinds[k]);
    if (!has_magnitude(counts)) continue;
    const std::string colour = colour_hex_lower(styles[k].colour);
    const json data = pairs(simplify_points(times, counts, axis.columns), 1);
    legend_names.push_back(styles[k].name);
    series.push_back({{"name", styles[k].name},
                      {"type", "line"},
                      {"data", data},
                      {"smooth", false},
                      {"lineStyle", {{"width", 2}, {"color", colour}}},
                      {"itemStyle", {{"color", colour}}},
                      {"symbol", "none"}});
  }
  json option = {{"tooltip", tooltip()},
                 {"legend", {{"data", legend_names}, {"top", 5}}},
                 {"grid", grid()},
                 {"xAxis", x_axis(axis)},
                 {"yAxis", {{"type", "value"}, {"minInterval", 1}}},
                 {"dataZoom", data_zoom()},
                 {"series", series}};
  return {"Faults", finish(option)};
}

std::string html_chart_page(const std::string& title_text, const std::vector<PanelOption>& panels) {
  const std::string title = html_chart::html_escape(title_text);
  std::string blocks, script;
  for (size_t i = 0; i < panels.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string id = "chart_" + n;
    blocks += "<h3 style=\"margin:10px 0 5px 15px;font-family:sans-serif;font-size:14px;color:#333\">" +
              html_chart::html_escape(panels[i].first) + "</h3>\n";
    blocks += "<div id=\"" + id + "\" style=\"width:100%;height:350px;\"></div>\n";
    script += "\n  var c" + n + " = echarts.init(document.getElementById('" + id + "'));\n";
    script += "  c" + n + ".setOption(" + panels[i].second + ");\n";
    script += "  window.addEventListener('resize', function() { c" + n + ".resize(); });\n";
  }
  std::string page;
  page.reserve(blocks.size() + script.size() + 1024);
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n";
  page += "<title>" + title + "</title>\n";
  page += "<script src=\"" + std::string(chart_script_url) + "\" integrity=\"" +
          std::string(chart_script_integrity) + "\" crossorigin=\"anonymous\"></script>\n";
  page += "<style>\n";
  page += "  body { margin: 0; padding: 10px; background: #fafafa; font-family: sans-serif; }\n";
  page += "  h1 { text-align: center; font-size: 18px; color: #333; margin: 10px 0; }\n";
  page += "</style>\n</head>\n<body>\n";
  page += "<h1>" + title + "</h1>\n";
  page += blocks;
  page += "\n<script>\n";
  page += script;
  page += "\n</script>\n</body>\n</html>";
  return page;
}

std::string render_html_chart(const ChartRows& rows, const ChartOptions& options) {
  std::vector<PanelOption> panels;
  const HtmlAxis axis = html_axis(options);
  // The page's grid is the minute's, whatever step the rows were read at.
  const RowIndex index = build_row_index(rows, options.from, options.to, 60);
  for (PanelKind kind : select_panel_kinds(rows, options.show_all)) {
    if (kind == PanelKind::Faults) {
      panels.push_back(faults_panel_option_json(rows, options.from, options.to, axis));
      continue;
    }
    UsageSeries usage = build_usage_series(rows, index, kind);
    if (kind == PanelKind::CPU && options.style == ChartStyle::user && options.normalized_user_cpu &&
        !usage.average.empty())
      normalize_user_cpu(usage.average, usage.limit, nullptr);
    const std::vector<double> faults = build_fault_series(rows, index, kind);
    const PanelTitle titled = panel_titles(kind, usage.average, usage.limit);
    panels.push_back(usage_panel_option_json(panel_title(kind), usage.times, usage.average, usage.limit, faults,
                                             titled.unit, series_styles(kind), axis));
  }
  return html_chart_page(options.title, panels);
}

}  // namespace tessorim::chart
